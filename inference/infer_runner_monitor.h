#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

namespace qit {

class InferRunner;

/// Marks the line the inference tool prints with its frame rate ("FPS: 1327.45").
inline const std::string FPS_REGEX = "FPS: \\d+.\\d+";

/// The text FPS_REGEX matches in the first line of `log` that has a match; nothing without one.
std::optional<std::string> first_fps_match(std::istream& log);
/// Whole frames per second of a text FPS_REGEX matched. Raises std::out_of_range when the
/// number does not fit.
int fps_of_match(const std::string& match);

/// Answers whether a runner's run has finished, failed, and at what frame rate, from the
/// runner's state and the run's log file.
class InferRunnerMonitor {
 public:
  explicit InferRunnerMonitor(std::shared_ptr<InferRunner> runner);

  /// True once the tool is no longer running.
  bool is_infer_finished();
  /// True when the tool has ended without a frame-rate line in its log, or the log is gone.
  bool is_infer_failed();
  /// Whole frames per second of the first frame-rate line; 0 while running or without one.
  /// Raises std::runtime_error when the log cannot be opened, std::out_of_range when the
  /// number does not fit.
  int get_infer_fps();

 private:
  std::shared_ptr<InferRunner> runner_;
};

}  // namespace qit
