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

namespace {

double seconds_of(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double process_created_monotonic() {
  const auto start_ticks = live_process_start(::getpid());
  // Running plus waiting to run, in nanoseconds: the whole age of a process that has not slept,
  // which holds for one just started. Its moment is taken at once after the read.
  const auto schedstat = read_whole_file("/proc/self/schedstat");
  const double schedstat_boot = seconds_of(CLOCK_BOOTTIME);
  const double boot_now = seconds_of(CLOCK_BOOTTIME);
  const double monotonic_now = seconds_of(CLOCK_MONOTONIC);
  if (!start_ticks) return monotonic_now;
  // The start time is rounded down to a clock tick: the creation lies within that tick.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double earliest = static_cast<double>(*start_ticks) * tick;
  const double latest = std::min(earliest + tick, boot_now);
  double created_boot = (earliest + latest) / 2;
  if (schedstat) {
    std::istringstream fields(*schedstat);
    double running_ns = 0;
    double waiting_ns = 0;
    if (fields >> running_ns >> waiting_ns) {
      created_boot =
          std::clamp(schedstat_boot - (running_ns + waiting_ns) * 1e-9, earliest, latest);
    }
  }
  return monotonic_now - (boot_now - created_boot);
}

bool process_is_running(long pid, std::uint64_t start) {
  auto actual = live_process_start(pid);
  return actual && *actual == start;
}

}  // namespace quarvelsim
