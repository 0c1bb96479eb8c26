#pragma once

namespace quarvelsim {

/// The time every process of a session agrees on without talking to the others: the session
/// stores where virtual time started and how fast it runs, and each process reads the shared
/// monotonic clock.
struct VirtualClock {
  double wall_start = 0;  // virtual seconds since the epoch when the session began
  double mono_start = 0;  // CLOCK_MONOTONIC seconds when the session began
  double time_scale = 1;  // virtual seconds per real second

  /// A clock starting now.
  static VirtualClock starting_now(double time_scale);

  /// Virtual seconds since the epoch.
  double now() const;
  /// The virtual time of the moment CLOCK_MONOTONIC read `monotonic` seconds.
  double at_monotonic(double monotonic) const {
    return wall_start + (monotonic - mono_start) * time_scale;
  }
  /// Virtual seconds since the session began.
  double elapsed() const { return now() - wall_start; }
  /// Sleeps `seconds` of virtual time.
  void sleep_for(double seconds) const;
  /// Real seconds that `seconds` of virtual time take.
  double real_seconds(double seconds) const { return seconds / time_scale; }
};

/// CLOCK_MONOTONIC in seconds.
double monotonic_seconds();

}  // namespace quarvelsim
