#include "inference/infer_runner_without_throttling.h"

namespace qit {

void InferRunnerWithoutThrottling::run(const std::string& network_path,
                                       const std::string& input_files, const std::string& csv_path,
                                       const std::string& time_to_run) {
  logger_->trace("checking if should disable throttling");
  if (device_->get_throttling_state()) {
    logger_->trace("disbaling throttling [{}]", network_path);
    device_->set_throttling_state(false);
    throttling_disabled_ = true;
  }
  InferRunner::run(network_path, input_files, csv_path, time_to_run);
}

void InferRunnerWithoutThrottling::stop() {
  if (throttling_disabled_) {
    logger_->trace("reenabling throttling");
    device_->set_throttling_state(true);
  }
  InferRunner::stop();
}

}  // namespace qit
