#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace qit {

/// What a console stream is: a terminal of some width, or a pipe or a file.
struct ConsoleShape {
  bool terminal = false;
  std::size_t columns = 80;
};

/// Reads the shape of a stream; the block asks before every redraw, so that a terminal made
/// narrower or wider is drawn to its new width.
using ConsoleProbe = std::function<ConsoleShape(std::FILE*)>;

/// The shape of `out` as the system sees it: a terminal (with the width it reports, 80 when it
/// reports none) or not.
ConsoleShape probe_console(std::FILE* out);

/// `text` without control characters and escape sequences, tabs as blanks: what a stream may
/// show without moving the cursor.
std::string printable_text(const std::string& text);

/// `line` cut to at most `columns` characters: its head and its tail with "…" between, so that
/// both the module it names and the state it ends with stay readable.
std::string fit_to_width(const std::string& line, std::size_t columns);

/// The status block drawn last at the bottom of a console stream. A line written outside the
/// block goes above it, so that the block's next redraw neither erases that line nor tears.
/// On a terminal each line of the block takes one row of its width; on anything else nothing
/// moves the cursor: lines are appended, and the block is not drawn at all.
class ConsoleBlock {
 public:
  /// The program's one instance.
  static ConsoleBlock& instance();

  /// The shape of `out`, as the current probe reads it.
  ConsoleShape shape(std::FILE* out);
  /// Replaces the probe (tests); an empty one restores probe_console.
  void set_probe(ConsoleProbe probe);

  /// Draws `lines` as `owner`'s block on the terminal `out`: unless `first`, over the block
  /// drawn before (one cursor-up and erase-line pair per row it took), then each line, fitted
  /// to the terminal's width, with a newline. Draws nothing when `out` is no terminal.
  void draw(const void* owner, std::FILE* out, const std::vector<std::string>& lines, bool first);
  /// Writes `text` on `out` above the block drawn there last: erases the block, writes the
  /// text, draws the block again below it. On a stream that is no terminal, `text` is written
  /// without its escape sequences.
  void write_above(std::FILE* out, const std::string& text);
  /// `owner` draws no more: its block stays on the screen like any other text.
  void release(const void* owner);

 private:
  ConsoleShape shape_locked(std::FILE* out);
  void erase_block(std::FILE* out, std::size_t columns);
  void write_block(std::FILE* out, std::size_t columns);

  std::mutex mutex_;  // taken after qit::output_sync, never before
  ConsoleProbe probe_;
  const void* owner_ = nullptr;
  std::FILE* out_ = nullptr;
  std::vector<std::string> lines_;         // as given; fitted anew at every draw
  std::vector<std::size_t> drawn_widths_;  // the characters of each row as last drawn
};

/// The logger's console sink: each message goes above the status block on `out`, written
/// while qit::output_sync is held.
// Its only lock is the output lock (taken in sink_it_): a sink mutex of its own, taken by the
// logger's flush after every line, would deadlock against a thread that logs while it holds the
// output lock.
class ConsoleSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ConsoleSink(std::FILE* out = stdout) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* out_;
};

}  // namespace qit
