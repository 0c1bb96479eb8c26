#pragma once

#include <cstdint>
#include <optional>

namespace quarvelsim {

/// When process `pid` started (clock ticks since boot), or nullopt when there is no such process
/// or it has ended and waits to be collected (a zombie).
std::optional<std::uint64_t> live_process_start(long pid);

/// Real seconds since this process was created (by fork, before its exec): the time it has run
/// and waited to run, kept within the bounds of its clock-tick start time. The clock-tick age
/// alone when the scheduler's statistics are not available.
double process_age_seconds();

/// True when `pid` is still the running process that started at `start`.
bool process_is_running(long pid, std::uint64_t start);

}  // namespace quarvelsim
