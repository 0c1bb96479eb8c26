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

InterruptHandler::InterruptHandler(std::function<void()> on_interrupt,
                                   std::function<void()> before_forced_end)
    : on_interrupt_(std::move(on_interrupt)), before_forced_end_(std::move(before_forced_end)) {
  const sigset_t signals = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread([this] { take_signals(); });
  // It waits for signals as long as the process lives; exit ends it.
  thread_.detach();
}

InterruptHandler::~InterruptHandler() {
  settle();
}

void InterruptHandler::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (interrupted_) {
    // The interrupt ends the process; nothing else may end it first.
    lock.unlock();
    while (true) pause();
  }
  settled_ = true;
}

void InterruptHandler::take_signals() {
  const sigset_t signals = interrupt_signals();
  while (true) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_ || settled_) {
      // The second interrupt, or one after the run has ended: no more waiting.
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
  on_interrupt_();
  exit_interrupted(signal);
}

}  // namespace qit
