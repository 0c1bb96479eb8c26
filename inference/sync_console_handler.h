#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "device/device_id.h"

/// Where tests show their per-device status lines.
class OutputHandler {
 public:
  virtual ~OutputHandler() = default;
  /// Sets `source`'s status line; unknown sources are ignored.
  virtual void emit(const std::string& source, const std::string& text) = 0;
  /// Forgets every source's lines.
  virtual void clear() = 0;
  /// Writes one line above the status block, which is drawn again below it.
  virtual void print(const std::string& text) = 0;
  /// Sets a line that stands for `source` until its next emit or clear.
  virtual void set_const_buffer(const std::string& source, const std::string& text) = 0;
};

/// Keeps one status line per source and redraws the whole block in place, sorted, once
/// every source has a line, each line fitted to the terminal's width. When the stream is no
/// terminal (a pipe, a file) nothing moves the cursor: each source's line is written as a plain
/// line when its state changes (a fixed line, the first line after a fixed one or a clear) and
/// otherwise at most once per plain_interval_seconds of the program's clock. Every write holds
/// qit::output_sync.
class SyncConsoleHandler : public OutputHandler {
 public:
  /// Seconds between two plain status lines of one source that only report a new sample.
  static constexpr double plain_interval_seconds = 30;

  /// `out` is where the block is drawn (the console unless a test captures it).
  explicit SyncConsoleHandler(const std::vector<std::string>& sources, std::FILE* out = stdout);
  /// Each device's location text (0000:01:00.0) is a source.
  explicit SyncConsoleHandler(const std::vector<qit::DeviceID>& ids, std::FILE* out = stdout);
  /// The block drawn last stays on the screen as it is.
  ~SyncConsoleHandler() override;

  void emit(const std::string& source, const std::string& text) override;
  void clear() override;
  void print(const std::string& text) override;
  void set_const_buffer(const std::string& source, const std::string& text) override;
  /// Whether `source` is one of the sources given at construction.
  bool source_exists(const std::string& source) const;

 private:
  // Each source's fixed line, else its emitted line; empty while any source has neither.
  std::vector<std::string> block() const;
  void redraw_if_complete();
  void print_buffers(std::vector<std::string> lines, bool first);
  // On a stream that is no terminal: writes `source`'s line when it is due.
  void write_plain(const std::string& source, bool fixed);

  // What was written last for one source on a stream that is no terminal.
  struct PlainLine {
    std::string text;
    bool fixed = false;
    double at = 0;
    bool written = false;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::uint8_t source_count_;
  bool first_print_ = true;
  const std::vector<std::string> sources_;
  std::map<std::string, std::string> buffers_;
  std::map<std::string, std::string> const_buffers_;
  std::map<std::string, PlainLine> plain_;
  std::FILE* out_;
};
