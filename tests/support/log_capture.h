#pragma once

// Test support: registers the program's logger with a sink that keeps every line in memory,
// so tests can assert on what was logged. Unregisters it again on destruction.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/logger.h"

namespace qit::testing {

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Every message so far, as "level message".
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  /// Every message so far, one "level message" line each, each ending in a line feed.
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + '\n';
    return all;
  }

  /// Whether some message reads exactly `message` at `level` ("trace", "error", ...).
  bool contains(const std::string& level, const std::string& message) {
    const std::string wanted = level + " " + message;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line == wanted) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line = fmt::to_string(formatted);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<MemorySink>()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::drop(LOGGER_NAME);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(LOGGER_NAME); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
};

/// Registers the program's logger with standard error as its only output, message text only,
/// for death tests, whose child process can only be observed through what it writes there.
inline void log_to_stderr() {
  auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME,
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  spdlog::drop(LOGGER_NAME);
  spdlog::register_logger(logger);
}

}  // namespace qit::testing
