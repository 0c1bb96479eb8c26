#include "app/console_block.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "app/output_sync.h"

namespace qit {
namespace {

constexpr char kEscape = '\033';
const std::string kEllipsis = "\u2026";

// Where each character of a UTF-8 text starts (continuation bytes start none), and the end.
std::vector<std::size_t> character_starts(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

std::size_t characters(const std::string& text) {
  return character_starts(text).size() - 1;
}

void write_lines(std::FILE* out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  }
}

// One line of the block: nothing in it may move the cursor or end the row early.
std::string block_line(const std::string& line, std::size_t columns) {
  std::string flat = printable_text(line);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  // The last column stays free: a row filled to its end leaves some terminals waiting to wrap.
  return fit_to_width(flat, columns > 1 ? columns - 1 : 1);
}

}  // namespace

ConsoleShape probe_console(std::FILE* out) {
  ConsoleShape shape;
  const int fd = ::fileno(out);
  if (fd < 0 || ::isatty(fd) != 1) return shape;
  shape.terminal = true;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) shape.columns = size.ws_col;
  return shape;
}

std::string printable_text(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == kEscape) {
      // A control sequence (ESC [ parameters final) or a two-character escape.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      } else {
        ++i;
      }
    } else if (c == '\t') {
      kept += ' ';
    } else if (c == '\n' || (c >= 0x20 && c != 0x7F)) {
      kept += static_cast<char>(c);
    }
  }
  return kept;
}

std::string fit_to_width(const std::string& line, std::size_t columns) {
  const std::vector<std::size_t> starts = character_starts(line);
  const std::size_t count = starts.size() - 1;
  if (count <= columns) return line;
  if (columns == 0) return "";
  const std::size_t tail = (columns - 1) * 2 / 5;
  const std::size_t head = columns - 1 - tail;
  return line.substr(0, starts[head]) + kEllipsis + line.substr(starts[count - tail]);
}

ConsoleBlock& ConsoleBlock::instance() {
  // Never destroyed: the logger may write while the program's statics are torn down.
  static auto* block = new ConsoleBlock();
  return *block;
}

ConsoleShape ConsoleBlock::shape(std::FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  return shape_locked(out);
}

ConsoleShape ConsoleBlock::shape_locked(std::FILE* out) {
  return probe_ ? probe_(out) : probe_console(out);
}

void ConsoleBlock::set_probe(ConsoleProbe probe) {
  std::lock_guard<std::mutex> lock(mutex_);
  probe_ = std::move(probe);
}

void ConsoleBlock::erase_block(std::FILE* out, std::size_t columns) {
  // A row drawn on a wider terminal may since have been re-wrapped into several rows of the
  // narrower one: terminals that reflow their lines on a resize do so.
  for (const std::size_t width : drawn_widths_) {
    const std::size_t rows = width == 0 ? 1 : (width + columns - 1) / columns;
    for (std::size_t row = 0; row < rows; ++row) std::fputs("\033[F\033[K", out);
  }
  drawn_widths_.clear();
}

void ConsoleBlock::write_block(std::FILE* out, std::size_t columns) {
  std::vector<std::string> fitted;
  fitted.reserve(lines_.size());
  drawn_widths_.clear();
  for (const auto& line : lines_) {
    fitted.push_back(block_line(line, columns));
    drawn_widths_.push_back(characters(fitted.back()));
  }
  write_lines(out, fitted);
}

void ConsoleBlock::draw(const void* owner, std::FILE* out, const std::vector<std::string>& lines,
                        bool first) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ConsoleShape console = shape_locked(out);
  if (!console.terminal) return;
  if (first) {
    drawn_widths_.clear();
  } else {
    erase_block(out, console.columns);
  }
  owner_ = owner;
  out_ = out;
  lines_ = lines;
  write_block(out, console.columns);
}

void ConsoleBlock::write_above(std::FILE* out, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ConsoleShape console = shape_locked(out);
  if (!console.terminal) {
    std::fputs(printable_text(text).c_str(), out);
    std::fflush(out);
    return;
  }
  const bool below_block = owner_ != nullptr && out_ == out;
  if (below_block) erase_block(out, console.columns);
  std::fputs(text.c_str(), out);
  std::fflush(out);
  if (below_block) write_block(out, console.columns);
}

void ConsoleBlock::release(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ != owner) return;
  owner_ = nullptr;
  out_ = nullptr;
  lines_.clear();
  drawn_widths_.clear();
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  // A measurement points the standard streams at /dev/null while it holds the output lock: a
  // line written meanwhile would be lost. The lock is taken without logging (a logged line would
  // enter this sink again), and not at all by the thread that already holds it; it also keeps
  // two threads from using the formatter at once.
  const auto write = [&] {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    ConsoleBlock::instance().write_above(out_, fmt::to_string(formatted));
  };
  if (output_sync::held_by_this_thread()) {
    write();
    return;
  }
  QuietOutputLockGuard lock;
  write();
}

void ConsoleSink::flush_() {}

}  // namespace qit
