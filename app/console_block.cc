#include "app/console_block.h"

#include "app/output_sync.h"

namespace qit {
namespace {

void erase_lines(std::FILE* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::fputs("\033[F\033[K", out);
}

void write_lines(std::FILE* out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  }
}

}  // namespace

ConsoleBlock& ConsoleBlock::instance() {
  // Never destroyed: the logger may write while the program's statics are torn down.
  static auto* block = new ConsoleBlock();
  return *block;
}

void ConsoleBlock::draw(const void* owner, std::FILE* out, const std::vector<std::string>& lines,
                        bool first) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first) erase_lines(out, lines.size());
  write_lines(out, lines);
  owner_ = owner;
  out_ = out;
  lines_ = lines;
}

void ConsoleBlock::write_above(std::FILE* out, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool below_block = owner_ != nullptr && out_ == out;
  if (below_block) erase_lines(out, lines_.size());
  std::fputs(text.c_str(), out);
  std::fflush(out);
  if (below_block) write_lines(out, lines_);
}

void ConsoleBlock::release(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ != owner) return;
  owner_ = nullptr;
  out_ = nullptr;
  lines_.clear();
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // A measurement points the standard streams at /dev/null while it holds the output lock: a
  // line written meanwhile would be lost.
  OutputLockGuard lock;
  ConsoleBlock::instance().write_above(out_, fmt::to_string(formatted));
}

void ConsoleSink::flush_() {
  OutputLockGuard lock;
  std::fflush(out_);
}

}  // namespace qit
