#include "sim/model/process.h"

#include <sstream>
#include <string>

#include "sim/model/file_io.h"

namespace quarvelsim {

std::optional<std::uint64_t> live_process_start(long pid) {
  if (pid <= 0) return std::nullopt;
  const auto content = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!content) return std::nullopt;
  const std::string& text = *content;
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Field 22 of the line is the start time; field 3 (the state) was just read.
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

bool process_is_running(long pid, std::uint64_t start) {
  auto actual = live_process_start(pid);
  return actual && *actual == start;
}

}  // namespace quarvelsim
