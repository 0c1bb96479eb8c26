#pragma once

#include <memory>
#include <string>

#include "inference/infer_runner.h"

namespace qit {

/// An inference runner that runs its network at full load: it switches the device's
/// throttling off for the run, if it was on, and on again when the run is stopped.
class InferRunnerWithoutThrottling : public InferRunner {
 public:
  using InferRunner::InferRunner;

  void run(const std::string& network_path, const std::string& input_files,
           const std::string& csv_path, const std::string& time_to_run) override;
  /// Switches throttling back on if this runner ever switched it off, then stops the run.
  void stop() override;

 private:
  bool throttling_disabled_ = false;
};

}  // namespace qit
