#include "inference/infer_runner_without_throttling.h"

#include <exception>

#include "inference/throttling_restore.h"

namespace qit {

InferRunnerWithoutThrottling::~InferRunnerWithoutThrottling() {
  // An error left the test while the tool still loads the module: end the tool before its
  // protection comes back, as stop() would.
  end_child();
  if (throttling_off_) {
    try {
      switch_throttling_on();
    } catch (const std::exception& error) {
      logger_->error("[{}] can't switch throttling back on: {}", id_, error.what());
    }
  }
}

void InferRunnerWithoutThrottling::run(const std::string& network_path,
                                       const std::string& input_files, const std::string& csv_path,
                                       unsigned seconds) {
  logger_->trace("checking if should disable throttling");
  if (device_->get_throttling_state()) {
    // "disbaling": the log's fixed wording, which readers of the log match.
    logger_->trace("disbaling throttling [{}]", network_path);
    SwitchedOffThrottling::instance().switch_off(this, device_);
    throttling_disabled_ = true;
    throttling_off_ = true;
  }
  InferRunner::run(network_path, input_files, csv_path, seconds);
}

void InferRunnerWithoutThrottling::stop() {
  if (throttling_disabled_) {
    logger_->trace("reenabling throttling");
    switch_throttling_on();
  }
  InferRunner::stop();
}

void InferRunnerWithoutThrottling::switch_throttling_on() {
  device_->set_throttling_state(true);
  throttling_off_ = false;
  SwitchedOffThrottling::instance().forget(this);
}

}  // namespace qit
