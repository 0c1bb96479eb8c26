// Fuzz target of the inference tool's log reader: any bytes as a run's log, read for its last
// complete frame-rate line and that line's number, as the monitor does after a run. Where the
// standard library's regular expressions can still read the input (lines far shorter than the tens
// of thousands of digits that exhaust their stack), the reader must find exactly what FPS_REGEX
// finds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "inference/infer_runner_monitor.h"

namespace {

constexpr std::size_t kLongestInputForTheRegex = 8192;

std::optional<std::string> regex_match_of(const std::string& text) {
  static const std::regex fps(qit::FPS_REGEX, std::regex::ECMAScript);
  std::optional<std::string> last;
  std::smatch match;
  // Only lines that end in a line end count.
  for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos;
       from = end + 1) {
    const std::string line = text.substr(from, end - from);
    if (std::regex_search(line, match, fps)) last = match.str();
  }
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream log(text);
  const auto match = qit::last_fps_match(log);
  if (size <= kLongestInputForTheRegex && match != regex_match_of(text)) __builtin_trap();
  try {
    if (match) qit::fps_of_match(*match);
  } catch (const std::out_of_range&) {
    // A rate beyond 32 bits is refused with this error.
  }
  return 0;
}
