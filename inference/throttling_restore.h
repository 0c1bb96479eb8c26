#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "device/device.h"

namespace qit {

/// The devices whose throttling a runner switched off, so that every path on which the
/// program ends can switch it on again.
class SwitchedOffThrottling {
 public:
  /// The program's one instance; it lives until the process ends.
  static SwitchedOffThrottling& instance();

  /// Switches `device`'s throttling off on behalf of `owner` and remembers it. Raises
  /// std::runtime_error, leaving throttling alone, once restore_all() has begun or when the
  /// throttling guard has ended.
  void switch_off(const void* owner, std::shared_ptr<IDevice> device);
  /// Forgets `owner`'s device; it switches throttling on itself.
  void forget(const void* owner);
  /// Switches throttling on on every remembered device and refuses to switch it off again.
  void restore_all();

 private:
  SwitchedOffThrottling() = default;

  std::mutex mutex_;
  std::map<const void*, std::shared_ptr<IDevice>> devices_;
  bool closed_ = false;
};

/// Ends every inference tool still running (its stop signal, SIGKILL after the grace) and
/// switches throttling on wherever a runner switched it off; afterwards no tool starts and no
/// throttling is switched off any more. For every path on which the program ends while tests
/// may still run. Any thread may call it, more than once.
void stop_all_inference();

/// Switches throttling on wherever a runner switched it off, and refuses to switch it off
/// again; it takes milliseconds. For a program that must end at once, without waiting for its
/// tools (they die with it).
void restore_throttling();

/// Ends the program with `status` from any thread, after stop_all_inference(). The logger's
/// lines are already written; nothing else of the program runs.
[[noreturn]] void end_program(int status);

}  // namespace qit
