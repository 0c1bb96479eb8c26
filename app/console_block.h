#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace qit {

/// The status block drawn last at the bottom of a console stream. A line written outside the
/// block goes above it, so that the block's next redraw neither erases that line nor tears.
class ConsoleBlock {
 public:
  /// The program's one instance.
  static ConsoleBlock& instance();

  /// Draws `lines` as `owner`'s block on `out`: unless `first`, over the block drawn before
  /// (one cursor-up and erase-line pair per line), then each line with a newline.
  void draw(const void* owner, std::FILE* out, const std::vector<std::string>& lines, bool first);
  /// Writes `text` on `out` above the block drawn there last: erases the block, writes the
  /// text, draws the block again below it.
  void write_above(std::FILE* out, const std::string& text);
  /// `owner` draws no more: its block stays on the screen like any other text.
  void release(const void* owner);

 private:
  std::mutex mutex_;  // taken after qit::output_sync, never before
  const void* owner_ = nullptr;
  std::FILE* out_ = nullptr;
  std::vector<std::string> lines_;
};

/// The logger's console sink: each message goes above the status block on `out`, written
/// while qit::output_sync is held.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(std::FILE* out = stdout) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* out_;
};

}  // namespace qit
