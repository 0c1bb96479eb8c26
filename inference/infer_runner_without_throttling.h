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
  /// Ends a child still running and switches throttling back on if this runner left it off.
  ~InferRunnerWithoutThrottling() override;

  void run(const std::string& network_path, const std::string& input_files,
           const std::string& csv_path, unsigned seconds) override;
  /// Switches throttling back on if this runner ever switched it off, then stops the run.
  void stop() override;

 private:
  void switch_throttling_on();

  bool throttling_disabled_ = false;
  bool throttling_off_ = false;  // switched off by this runner and not yet on again
};

}  // namespace qit
