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

}  // namespace qit
