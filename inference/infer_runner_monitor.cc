#include "inference/infer_runner_monitor.h"

#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>

#include "app/string_format.h"
#include "inference/infer_runner.h"

namespace qit {

std::optional<std::string> first_fps_match(std::istream& log) {
  static const std::regex fps(FPS_REGEX, std::regex::ECMAScript);
  std::string line;
  std::smatch match;
  while (std::getline(log, line)) {
    if (std::regex_search(line, match, fps)) return match.str();
  }
  return std::nullopt;
}

int fps_of_match(const std::string& match) {
  const std::size_t digits = match.find_first_of("0123456789");
  // std::stoi stops at the first non-digit and raises std::out_of_range beyond 32 bits.
  return std::stoi(match.substr(digits));
}

InferRunnerMonitor::InferRunnerMonitor(std::shared_ptr<InferRunner> runner)
    : runner_(std::move(runner)) {}

bool InferRunnerMonitor::is_infer_finished() {
  return !runner_->is_running();
}

bool InferRunnerMonitor::is_infer_failed() {
  if (runner_->is_running()) return false;
  std::ifstream log(runner_->get_infer_output_path());
  if (!log) return true;
  return !first_fps_match(log).has_value();
}

int InferRunnerMonitor::get_infer_fps() {
  if (runner_->is_running()) return 0;
  const std::string path = runner_->get_infer_output_path();
  std::ifstream log(path);
  if (!log)
    throw std::runtime_error(string_format("Failed opening Inference log at %s", path.c_str()));
  auto match = first_fps_match(log);
  return match ? fps_of_match(*match) : 0;
}

}  // namespace qit
