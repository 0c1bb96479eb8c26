#pragma once

#include <cstdint>
#include <optional>

namespace quarvelsim {

/// When process `pid` started (clock ticks since boot), or nullopt when there is no such process
/// or it has ended and waits to be collected (a zombie).
std::optional<std::uint64_t> live_process_start(long pid);

/// When this process was created (by fork, before its exec), in seconds of CLOCK_MONOTONIC: its
/// age is the time it has run and waited to run, kept within the bounds of its clock-tick start
/// time (that alone when the scheduler's statistics are not available). Every file is read
/// before the clocks, which are read together: a process held up in reading them (a loaded
/// machine, a busy disk) does not come out older than it is.
double process_created_monotonic();

/// True when `pid` is still the running process that started at `start`.
bool process_is_running(long pid, std::uint64_t start);

}  // namespace quarvelsim
