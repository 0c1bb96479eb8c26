#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qit {

/// Turns SIGINT, SIGTERM and SIGHUP into the end of the run, like an error that stops it: on
/// the first one `on_interrupt` ends what the run started, the critical line
/// "Caught exception: <...>." names the signal and the process ends with status 1; a second
/// one ends the process at once, after `before_forced_end` (which must be quick). The signals
/// are taken by a thread of their own (sigwait), never in a signal handler.
class InterruptHandler {
 public:
  /// Blocks the three signals in the calling thread. Construct it in the main thread before
  /// any other thread starts, so that every thread inherits the block.
  explicit InterruptHandler(std::function<void()> on_interrupt,
                            std::function<void()> before_forced_end = {});
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  /// Called when the run has ended on its own. If an interrupt is being handled, waits for it
  /// to end the process; otherwise later interrupts end the process at once.
  void settle();

 private:
  void take_signals();
  [[noreturn]] void end_run(int signal);

  std::function<void()> on_interrupt_;
  std::function<void()> before_forced_end_;
  std::mutex mutex_;
  bool interrupted_ = false;
  bool settled_ = false;
  std::thread thread_;
};

/// The critical line's text for an interrupt by `signal`: "Interrupted by SIGINT".
std::string interrupt_message(int signal);

}  // namespace qit
