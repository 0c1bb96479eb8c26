#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qit {

/// Turns SIGINT, SIGTERM and SIGHUP into the end of the run, like an error that stops it: on
/// the first one `on_interrupt` ends what the run started, the critical line
/// "Caught exception: <...>." names the signal and the process ends with status 1; a second
/// one ends the process at once, after `before_forced_end` (which must be quick). When
/// `on_interrupt` returns false the run has already reached its end (its final summaries are
/// being written) and the signal changes nothing. The signals are taken by a thread of their
/// own (sigwait), never in a signal handler. Make it live as long as the process: its thread
/// may take a signal while the process exits.
class InterruptHandler {
 public:
  /// Blocks the three signals in the calling thread. Construct it in the main thread before
  /// any other thread starts, so that every thread inherits the block.
  explicit InterruptHandler(std::function<bool()> on_interrupt,
                            std::function<void()> before_forced_end = {});
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  /// Called when the run has ended on its own. If an interrupt is being handled, waits for it
  /// to end the process. Otherwise a later signal ends the process at once, after
  /// `before_forced_end`: with `status` and without a word when one is given (the run's
  /// outcome stands), else as a second interrupt does.
  void settle(std::optional<int> status = std::nullopt);

 private:
  void take_signals();
  void end_run(int signal);

  std::function<bool()> on_interrupt_;
  std::function<void()> before_forced_end_;
  std::mutex mutex_;
  std::condition_variable decided_;  // an interrupt turned out to change nothing
  bool interrupted_ = false;         // an interrupt is ending the run
  bool ended_ = false;               // the run reached its end before any interrupt took effect
  bool settled_ = false;
  std::optional<int> status_;  // the run's status once settled, when it stands
  std::thread thread_;
};

/// The critical line's text for an interrupt by `signal`: "Interrupted by SIGINT".
std::string interrupt_message(int signal);

}  // namespace qit
