#pragma once

#include <cstdint>
#include <optional>

namespace quarvelsim {

/// When process `pid` started (clock ticks since boot), or nullopt when there is no such process
/// or it has ended and waits to be collected (a zombie).
std::optional<std::uint64_t> live_process_start(long pid);

/// True when `pid` is still the running process that started at `start`.
bool process_is_running(long pid, std::uint64_t start);

}  // namespace quarvelsim
