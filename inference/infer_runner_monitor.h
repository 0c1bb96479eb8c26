#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

namespace qit {

class InferRunner;

/// Marks the line the inference tool prints with its frame rate ("FPS: 1327.45").
inline const std::string FPS_REGEX = "FPS: \\d+.\\d+";

/// The text FPS_REGEX matches in the last complete line of `log` (one that ends in a line end)
/// that has a match; nothing without one. A last line without its line end is one the tool was
/// still writing when it ended: "FPS: 132" cut short would read as a wrong rate, so it never
/// counts.
std::optional<std::string> last_fps_match(std::istream& log);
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
  /// True when the tool has ended without a complete frame-rate line in its log, or the log is
  /// gone.
  bool is_infer_failed();
  /// Whole frames per second of the last complete frame-rate line: the tool's rate over its whole
  /// run, which it reports when it ends; 0 while running or without one.
  /// Raises std::runtime_error when the log cannot be opened, std::out_of_range when the
  /// number does not fit.
  int get_infer_fps();

 private:
  std::shared_ptr<InferRunner> runner_;
};

}  // namespace qit
