// Fuzz target of the inference tool's log reader: any bytes as a run's log, read for its first
// frame-rate line and that line's number, as the monitor does after a run.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "inference/infer_runner_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream log(std::string(reinterpret_cast<const char*>(data), size));
  try {
    if (const auto match = qit::first_fps_match(log)) qit::fps_of_match(*match);
  } catch (const std::out_of_range&) {
    // A rate beyond 32 bits is refused with this error.
  }
  return 0;
}
