/*
 * Collects the latest line of each source and shows them on one stream. emit() and
 * set_const_buffer() store the text under the output lock, then take one of two paths by the
 * stream's shape at that moment. A terminal gets the whole block redrawn as soon as block() finds
 * a line for every source; another stream gets single lines, which write_plain() thins out by
 * time. Both paths write through the shared ConsoleBlock.
 */
#include "inference/sync_console_handler.h"

#include <algorithm>

#include "app/clock.h"
#include "app/console_block.h"
#include "app/logger.h"
#include "app/output_sync.h"

SyncConsoleHandler::SyncConsoleHandler(const std::vector<std::string>& sources, std::FILE* out)
    : logger_(qit::get_logger()),
      source_count_(static_cast<std::uint8_t>(sources.size())),
      sources_(sources),
      out_(out) {
  // Every source gets an entry in both maps here, since block() is const and reads them with at(),
  // which throws on a missing key.
  for (const auto& source : sources_) {
    buffers_[source] = "";
    const_buffers_[source] = "";
  }
  logger_->trace("SyncConsoleHandler initialization: {} sources", sources_.size());
}

namespace {

std::vector<std::string> names_of(const std::vector<qit::DeviceID>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const auto& id : ids) names.push_back(id.str());
  return names;
}

}  // namespace

SyncConsoleHandler::SyncConsoleHandler(const std::vector<qit::DeviceID>& ids, std::FILE* out)
    : SyncConsoleHandler(names_of(ids), out) {}

bool SyncConsoleHandler::source_exists(const std::string& source) const {
  return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
}

void SyncConsoleHandler::emit(const std::string& source, const std::string& text) {
  if (!source_exists(source)) return;
  logger_->trace("emit called: '{}'", source);
  qit::OutputLockGuard lock;
  // A new sample ends the fixed line; left in place, that line would go on hiding the sample in
  // block().
  const_buffers_[source].clear();
  buffers_[source] = text;
  if (!qit::ConsoleBlock::instance().shape(out_).terminal) {
    write_plain(source, false);
    return;
  }
  redraw_if_complete();
}

void SyncConsoleHandler::set_const_buffer(const std::string& source, const std::string& text) {
  if (!source_exists(source)) return;
  qit::OutputLockGuard lock;
  const_buffers_[source] = text;
  if (!qit::ConsoleBlock::instance().shape(out_).terminal) {
    // An empty text removes the fixed line, so the source's emitted line is offered instead, if it
    // has one.
    write_plain(source, !text.empty());
    return;
  }
  redraw_if_complete();
}

SyncConsoleHandler::~SyncConsoleHandler() {
  qit::ConsoleBlock::instance().release(this);
}

void SyncConsoleHandler::print(const std::string& text) {
  qit::OutputLockGuard lock;
  // Above the block, which is drawn again below it: its next redraw must not erase the line.
  qit::ConsoleBlock::instance().write_above(out_, text + "\n");
}

void SyncConsoleHandler::clear() {
  qit::OutputLockGuard lock;
  // first_print_ keeps its value, so the next complete block is drawn over the old one and not
  // below it.
  for (const auto& source : sources_) {
    buffers_[source].clear();
    const_buffers_[source].clear();
  }
  // The next line of every source starts something new: it is written at once.
  plain_.clear();
}

std::vector<std::string> SyncConsoleHandler::block() const {
  std::vector<std::string> lines;
  for (const auto& source : sources_) {
    const std::string& fixed = const_buffers_.at(source);
    const std::string& line = fixed.empty() ? buffers_.at(source) : fixed;
    if (line.empty()) return {};
    lines.push_back(line);
  }
  return lines;
}

void SyncConsoleHandler::redraw_if_complete() {
  std::vector<std::string> lines = block();
  logger_->trace("got {} / {} sources", lines.size(), static_cast<unsigned>(source_count_));
  // block() gives all lines or none; the test for empty keeps a handler without sources, where 0
  // equals 0, from drawing.
  if (!lines.empty() && lines.size() == sources_.size()) {
    print_buffers(std::move(lines), first_print_);
    first_print_ = false;
  }
}

void SyncConsoleHandler::print_buffers(std::vector<std::string> lines, bool first) {
  std::sort(lines.begin(), lines.end());
  // Unless first, up over the previous block, erasing it; it had one line per source too.
  qit::ConsoleBlock::instance().draw(this, out_, lines, first);
}

void SyncConsoleHandler::write_plain(const std::string& source, bool fixed) {
  const std::string& line = fixed ? const_buffers_.at(source) : buffers_.at(source);
  if (line.empty()) return;
  PlainLine& last = plain_[source];
  const double now = qit::clock().now();
  bool due;
  if (fixed) {
    due = !last.written || !last.fixed || last.text != line;
  } else {
    // A sample written at 1000 holds back one at 1029 and lets one at 1030 through. A sample held
    // back is dropped and doesn't move last.at, so frequent samples can't postpone the next line.
    due = !last.written || last.fixed || now - last.at >= plain_interval_seconds;
  }
  if (!due) return;
  last = PlainLine{line, fixed, now, true};
  qit::ConsoleBlock::instance().write_above(out_, line + "\n");
}
