#include "app/interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/logger.h"

namespace qit {
namespace {

sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

std::string interrupt_message(int signal) {
  switch (signal) {
    case SIGINT:
      return "Interrupted by SIGINT";
    case SIGTERM:
      return "Interrupted by SIGTERM";
    case SIGHUP:
      return "Interrupted by SIGHUP";
    default:
      return "Interrupted by signal " + std::to_string(signal);
  }
}

namespace {

// Says why on the console and in the log, and ends the process with status 1.
[[noreturn]] void exit_interrupted(int signal) {
  if (auto logger = get_logger()) {
    logger->critical("Caught exception: <{}>.", interrupt_message(signal));
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

InterruptHandler::InterruptHandler(std::function<bool()> on_interrupt,
                                   std::function<void()> before_forced_end)
    : on_interrupt_(std::move(on_interrupt)), before_forced_end_(std::move(before_forced_end)) {
  const sigset_t signals = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread([this] { take_signals(); });
  // It waits for signals as long as the process lives; exit ends it.
  thread_.detach();
}

InterruptHandler::~InterruptHandler() {
  settle(status_);
}

void InterruptHandler::settle(std::optional<int> status) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An interrupt being handled ends the process, and nothing else may end it first; unless it
  // turns out to have come after the run's end.
  decided_.wait(lock, [this] { return !interrupted_; });
  status_ = status;
  settled_ = true;
}

void InterruptHandler::take_signals() {
  const sigset_t signals = interrupt_signals();
  while (true) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (settled_ && status_) {
      // The run has ended and its outcome stands; the process only ends sooner.
      if (before_forced_end_) before_forced_end_();
      std::fflush(nullptr);
      std::_Exit(*status_);
    }
    if (ended_ && !settled_) continue;  // writing its final summaries: it ends by itself
    if (interrupted_ || settled_) {
      // The second interrupt, or one after the run has failed: no more waiting.
      if (before_forced_end_) before_forced_end_();
      exit_interrupted(signal);
    }
    interrupted_ = true;
    // Handled on a thread of its own, so that a second interrupt is still taken meanwhile.
    std::thread([this, signal] { end_run(signal); }).detach();
  }
}

void InterruptHandler::end_run(int signal) {
  if (auto logger = get_logger()) logger->trace("received signal {}", signal);
  if (!on_interrupt_()) {
    if (auto logger = get_logger()) {
      logger->trace("signal {} came after the run's end: it changes nothing", signal);
    }
    // The main thread ends the run as it would have without the signal.
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
    ended_ = true;
    decided_.notify_all();
    return;
  }
  exit_interrupted(signal);
}

}  // namespace qit
