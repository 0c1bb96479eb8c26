#pragma once

#include <cstdint>
#include <mutex>

namespace qit {

/// The process-wide console output lock. Every console write of the status block and every
/// redirection of the standard streams happens while it is held. Not recursive.
class output_sync {
 public:
  static void lock();
  static void unlock();
  /// The same lock without the trace lines, for the log's own console sink: a line logged
  /// while a sink writes would enter that sink again.
  static void lock_quietly();
  static void unlock_quietly();
  /// Whether the calling thread holds the lock (it is not recursive).
  static bool held_by_this_thread();

 private:
  static std::mutex output_handler_lock;
  static std::uint8_t count;
};

/// Holds qit::output_sync for a scope.
class OutputLockGuard {
 public:
  OutputLockGuard() { output_sync::lock(); }
  ~OutputLockGuard() { output_sync::unlock(); }
  OutputLockGuard(const OutputLockGuard&) = delete;
  OutputLockGuard& operator=(const OutputLockGuard&) = delete;
};

/// Holds qit::output_sync for a scope without logging.
class QuietOutputLockGuard {
 public:
  QuietOutputLockGuard() { output_sync::lock_quietly(); }
  ~QuietOutputLockGuard() { output_sync::unlock_quietly(); }
  QuietOutputLockGuard(const QuietOutputLockGuard&) = delete;
  QuietOutputLockGuard& operator=(const QuietOutputLockGuard&) = delete;
};

}  // namespace qit
