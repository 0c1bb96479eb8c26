#include "inference/throttling_restore.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/logger.h"
#include "inference/throttling_guard.h"
#include "inference/tool_processes.h"

namespace qit {
namespace {

// The module's location for the throttling guard; empty when it can't be read.
std::string location_of(IDevice& device) {
  try {
    return device.id();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

SwitchedOffThrottling& SwitchedOffThrottling::instance() {
  // Never destroyed: an exit path may still need it while the program exits.
  static SwitchedOffThrottling* switched = new SwitchedOffThrottling();
  return *switched;
}

void SwitchedOffThrottling::switch_off(const void* owner, std::shared_ptr<IDevice> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw std::runtime_error("the program is ending: throttling stays on");
  // The guard hears of it first, so that no moment passes with the module unprotected and the
  // guard unaware.
  const std::string location = location_of(*device);
  if (!guard_throttling_off(location)) {
    throw std::runtime_error("Can't switch throttling off on " + location +
                             ": the throttling guard has ended, and nothing would switch it "
                             "back on if this program were killed");
  }
  device->set_throttling_state(false);
  devices_[owner] = std::move(device);
}

void SwitchedOffThrottling::forget(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = devices_.find(owner);
  if (found == devices_.end()) return;
  guard_throttling_on(location_of(*found->second));
  devices_.erase(found);
}

void SwitchedOffThrottling::restore_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (const auto& [owner, device] : devices_) {
    try {
      device->set_throttling_state(true);
      guard_throttling_on(location_of(*device));
    } catch (const std::exception& error) {
      get_logger()->error("can't switch throttling back on: {}", error.what());
    }
  }
  devices_.clear();
}

void stop_all_inference() {
  // Protection first: the tools may take their whole grace to end, and a second interrupt or a
  // SIGKILL may end the program meanwhile.
  restore_throttling();
  ToolProcesses::instance().end_all(SIGUSR1, ToolProcesses::stop_grace());
}

void restore_throttling() {
  SwitchedOffThrottling::instance().restore_all();
}

void end_program(int status) {
  stop_all_inference();
  std::fflush(nullptr);
  // Not exit(): the other threads still run, and the program's static objects must not be
  // torn down under them.
  std::_Exit(status);
}

}  // namespace qit
