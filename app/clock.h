#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qit {

/// Every time reading and sleep of the program that counts in seconds goes through this seam:
/// the system clock on real hardware, the platform's own time on a simulated one.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock time, in seconds since the epoch.
  virtual double now() = 0;
  /// Sleeps for `seconds` of this clock's time.
  virtual void sleep_for(double seconds) = 0;

  /// Wall-clock time in whole seconds since the epoch.
  std::int64_t now_seconds() { return static_cast<std::int64_t>(now()); }
};

/// The clock of the platform this build runs on (a link-time choice).
std::shared_ptr<Clock> make_platform_clock();

/// The program's clock: the platform clock unless a test replaced it.
Clock& clock();

/// Replaces the program's clock (tests); an empty handle restores the platform clock.
void set_clock(std::shared_ptr<Clock> replacement);

}  // namespace qit
