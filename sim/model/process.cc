#include "sim/model/process.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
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

double process_age_seconds() {
  const auto start_ticks = live_process_start(::getpid());
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double boot_now =
      static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) * 1e-9;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (!start_ticks) return 0;
  // The start time is rounded down to a clock tick: the age lies within one tick.
  const double oldest = boot_now - static_cast<double>(*start_ticks) * tick;
  const double youngest = std::max(0.0, oldest - tick);
  // Running plus waiting to run, in nanoseconds: the whole age of a process that has not slept,
  // which holds for one just started.
  const auto schedstat = read_whole_file("/proc/self/schedstat");
  if (!schedstat) return (oldest + youngest) / 2;
  std::istringstream fields(*schedstat);
  double running_ns = 0;
  double waiting_ns = 0;
  if (!(fields >> running_ns >> waiting_ns)) return (oldest + youngest) / 2;
  return std::clamp((running_ns + waiting_ns) * 1e-9, youngest, oldest);
}

bool process_is_running(long pid, std::uint64_t start) {
  auto actual = live_process_start(pid);
  return actual && *actual == start;
}

}  // namespace quarvelsim
