/*
 * Derives virtual time from a wall-clock start and the advance of CLOCK_MONOTONIC, so setting the
 * system clock later does not shift it.
 */
#include "sim/model/virtual_clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace quarvelsim {

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

VirtualClock VirtualClock::starting_now(double time_scale) {
  VirtualClock clock;
  clock.wall_start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  clock.mono_start = monotonic_seconds();
  clock.time_scale = time_scale;
  return clock;
}

double VirtualClock::now() const {
  // At time_scale 40, 3 real seconds after the start give wall_start + 120.
  return wall_start + (monotonic_seconds() - mono_start) * time_scale;
}

void VirtualClock::sleep_for(double seconds) const {
  // Zero and negative spans return at once.
  if (seconds > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(real_seconds(seconds)));
}

}  // namespace quarvelsim
