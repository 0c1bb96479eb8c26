#pragma once

#include <optional>
#include <vector>

// Where a module heading for a new steady state will settle, estimated from the samples taken on
// the way. After a step in its load the die follows a first-order curve,
//   T(t) = Ts - A * exp(-t / tau),
// and so does its power (leakage grows with the temperature). For every time constant of a
// log-spaced grid the line through (exp(-t / tau), T) gives a settled temperature Ts(tau) and
// how well it fits; every time constant the samples do not rule out (its squared error within
// `kPlausibleExcess` noise variances of the best one) contributes its own Ts and that Ts's
// statistical band. The half-width of all of it around the best estimate is the uncertainty;
// it is infinite when the best time constant is the grid's longest.

/// One sample: its time in seconds (any origin), the mean die temperature and the power.
struct SettlingSample {
  double time = 0;
  double temperature = 0;
  double power = 0;
};

struct SettledEstimate {
  double temperature = 0;     // settled die temperature, C
  double power = 0;           // power at that temperature, W
  double time_constant = 0;   // the best-fitting time constant, s
  double uncertainty = 0;     // C either side of `temperature` the samples allow; infinite when
                              // the best time constant is the grid's longest
  double remaining_rise = 0;  // settled temperature minus the fitted one at the last sample, C
  double span = 0;            // seconds from the first sample to the last
};

/// The time constants searched, in seconds.
inline constexpr double kShortestTimeConstant = 1.0;
inline constexpr double kLongestTimeConstant = 10000.0;

/// The estimate from `samples` in time order; empty with fewer than four samples or when they
/// all have the same time.
std::optional<SettledEstimate> estimate_settled(const std::vector<SettlingSample>& samples);

/// Samples must span at least this many of the fitted time constants before an estimate that
/// lies further than the tolerance beyond the last sample counts: earlier, a curve bent by the
/// sensors' noise can pass for one of another time constant.
inline constexpr double kLeastSpanInTimeConstants = 1.5;

/// Whether `estimate` pins the settled temperature to within `tolerance` C either side, and
/// either the die is already that close to it or the samples span at least
/// kLeastSpanInTimeConstants of its time constant.
bool settles_within(const SettledEstimate& estimate, double tolerance);
