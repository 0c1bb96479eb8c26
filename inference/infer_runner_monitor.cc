#include "inference/infer_runner_monitor.h"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/string_format.h"
#include "inference/infer_runner.h"

namespace qit {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The leftmost match of FPS_REGEX in `line`, found as the regular expression finds it: the
// first run of digits as long as it can be, then any character but a line end, then a run of
// digits. The standard library's matcher recurses once per character of a run of digits and
// overflows the stack on a line with tens of thousands of them; this one does not.
std::optional<std::string> fps_match_in(const std::string& line) {
  static const std::string prefix = "FPS: ";
  const auto digits_from = [&](std::size_t i) {
    std::size_t end = i;
    while (end < line.size() && is_digit(line[end])) ++end;
    return end;
  };
  for (auto start = line.find(prefix); start != std::string::npos;
       start = line.find(prefix, start + 1)) {
    const std::size_t first = start + prefix.size();
    const std::size_t first_end = digits_from(first);
    const std::size_t run = first_end - first;
    if (run == 0) continue;
    // The whole run, then a separator that is no digit and no line end, then digits.
    if (first_end + 1 < line.size() && line[first_end] != '\r' && line[first_end] != '\n' &&
        is_digit(line[first_end + 1])) {
      return line.substr(start, digits_from(first_end + 1) - start);
    }
    // Else the run gives back two digits: one as the separator and one as the second run.
    if (run >= 3) return line.substr(start, first_end - start);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> last_fps_match(std::istream& log) {
  std::optional<std::string> last;
  std::string line;
  // getline reaches the end of the stream only on a line without its line end.
  while (std::getline(log, line) && !log.eof()) {
    if (auto match = fps_match_in(line)) last = std::move(match);
  }
  return last;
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
  return !last_fps_match(log).has_value();
}

int InferRunnerMonitor::get_infer_fps() {
  if (runner_->is_running()) return 0;
  const std::string path = runner_->get_infer_output_path();
  std::ifstream log(path);
  if (!log)
    throw std::runtime_error(string_format("Failed opening Inference log at %s", path.c_str()));
  auto match = last_fps_match(log);
  return match ? fps_of_match(*match) : 0;
}

}  // namespace qit
