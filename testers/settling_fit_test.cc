#include "testers/settling_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A die as the simulator models it: idle at `start` C until its network loads at 2 s, then
// heading for `settled` C with time constant `tau` (0: already there), its power following
// (leakage of 0.01 W per C). Sampled as the tool samples it: five readings of two sensors
// 0.15 C either side of the die, each with up to 0.02 C of noise, a second apart give or take
// a busy host's delays, then the power with up to 4 mW of noise.
class SimulatedDie {
 public:
  SimulatedDie(double start, double settled, double tau, unsigned seed)
      : start_(start), settled_(settled), tau_(tau), random_(seed) {}

  double temperature(double t) const {
    if (t < 2) return start_;
    if (tau_ == 0) return settled_;
    return settled_ - (settled_ - start_) * std::exp(-(t - 2) / tau_);
  }
  double power(double t) const { return t < 2 ? 1.0 : 4.5 + 0.01 * (temperature(t) - 25); }
  double settled_power() const { return 4.5 + 0.01 * (settled_ - 25); }

  SettlingSample sample() {
    double sum = 0, times = 0;
    for (int r = 0; r < 5; ++r) {
      const double die = temperature(now_);
      sum += die - 0.15 + 0.02 * unit() + die + 0.15 + 0.02 * unit();
      times += now_;
      now_ += r < 4 ? 1.0 + 0.3 * unit() * unit() : 0.1;
    }
    return {times / 5, sum / 10, power(now_) + 0.004 * unit()};
  }
  double now() const { return now_; }

 private:
  double unit() { return std::uniform_real_distribution<double>(-1, 1)(random_); }

  double start_, settled_, tau_;
  std::mt19937 random_;
  double now_ = 0;
};

constexpr double kTolerance = 0.15;  // half the default dtemp
constexpr std::size_t kWindow = 15;

// Samples until the estimate settles within the tolerance, checked as the theta test checks it
// (about 50 times over a run, leaving out the first sample, which straddles the load), or
// until `limit` seconds have passed.
struct Settling {
  std::optional<SettledEstimate> estimate;  // empty: never settled
  double seconds = 0;
};
Settling run_until_settled(SimulatedDie& die, double limit) {
  std::vector<SettlingSample> samples;
  while (die.now() < limit) {
    samples.push_back(die.sample());
    if (samples.size() < kWindow) continue;
    const std::size_t every = std::max<std::size_t>(1, samples.size() / 50);
    if ((samples.size() - kWindow) % every != 0) continue;
    const std::vector<SettlingSample> loaded(samples.begin() + 1, samples.end());
    const auto estimate = estimate_settled(loaded);
    if (estimate && settles_within(*estimate, kTolerance)) return {estimate, die.now()};
  }
  return {std::nullopt, die.now()};
}

// The settled temperature within a tenth of a degree, the settled power within 5 mW, and no
// module held longer than about three of its time constants (a few minutes for one that does
// not move at all), for effective time constants from a minute to 3000 s, with the sensors'
// noise.
TEST(SettlingFit, SettlesCloseToTheTruthWithinThreeTimeConstants) {
  struct Case {
    const char* name;
    double start;
    double tau;
    double longest;  // seconds
  };
  for (const Case& c : {Case{"already settled", 70, 0, 600}, Case{"settles at once", 45, 3, 120},
                        Case{"a minute", 45, 60, 180}, Case{"default module", 45, 253, 760},
                        Case{"slow", 40, 1200, 3600}, Case{"slowest", 40, 3000, 9000},
                        Case{"cooling down", 90, 600, 1800}}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      SimulatedDie die(c.start, 70, c.tau, seed);
      const auto settling = run_until_settled(die, 4 * 3600);
      ASSERT_TRUE(settling.estimate.has_value());
      EXPECT_NEAR(settling.estimate->temperature, 70, 0.1);
      EXPECT_NEAR(settling.estimate->power, die.settled_power(), 0.005);
      EXPECT_LE(settling.seconds, c.longest);
      EXPECT_LE(settling.estimate->uncertainty, kTolerance);
    }
  }
}

// A die slower than the longest time constant searched has a settled temperature the samples do
// not bound, although it moves very little.
TEST(SettlingFit, SlowerThanTheGridNeverSettles) {
  SimulatedDie die(40, 70, 40000, 1);
  const auto settling = run_until_settled(die, 3 * 3600);
  EXPECT_FALSE(settling.estimate.has_value());
}

TEST(SettlingFit, TooFewSamplesOrNoTimeGiveNoEstimate) {
  EXPECT_FALSE(estimate_settled({{0, 40, 1}, {4, 41, 1}, {8, 42, 1}}).has_value());
  EXPECT_FALSE(estimate_settled({{5, 40, 1}, {5, 41, 1}, {5, 42, 1}, {5, 43, 1}}).has_value());
  EXPECT_TRUE(estimate_settled({{0, 40, 1}, {4, 41, 1}, {8, 42, 1}, {12, 42.5, 1}}).has_value());
}

// The stop rule's two conditions: a narrow band, and either the die close to the settled value
// or 1.5 time constants of samples.
TEST(SettlingFit, SettlesWithinNeedsTheBandAndTheSpanOrTheArrival) {
  struct Case {
    const char* name;
    double uncertainty, remaining, span, tau;
    bool settles;
  };
  for (const Case& c : {Case{"narrow, arrived", 0.1, 0.1, 60, 600, true},
                        Case{"narrow, 1.5 tau", 0.1, 5, 900, 600, true},
                        Case{"narrow, 1.4 tau, far", 0.1, 5, 840, 600, false},
                        Case{"wide band", 0.2, 0.0, 9000, 600, false},
                        Case{"unbounded", INFINITY, 0.0, 9000, 600, false}}) {
    SCOPED_TRACE(c.name);
    SettledEstimate e;
    e.uncertainty = c.uncertainty;
    e.remaining_rise = c.remaining;
    e.span = c.span;
    e.time_constant = c.tau;
    EXPECT_EQ(settles_within(e, kTolerance), c.settles);
  }
}

}  // namespace
