#include "testers/tinf_fit.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Samples of a run: temperatures and the times they were measured at.
struct Run {
  std::vector<float> temperatures;
  std::vector<double> times;
};

// A first-order curve T0 + rise * (1 - exp(-t / tau)) with Gaussian noise, n samples about
// `spacing` seconds apart (each spacing off by up to a tenth, as on a busy host).
Run curve(std::size_t n, double t0, double rise, double tau, double noise, std::mt19937& random,
          double spacing = 4.1) {
  std::normal_distribution<double> jitter(0.0, noise > 0 ? noise : 1.0);
  std::uniform_real_distribution<double> late(-0.1 * spacing, 0.1 * spacing);
  Run run;
  double t = 1000.0;  // any origin
  for (std::size_t i = 0; i < n; ++i) {
    const double clean = t0 + rise * (1.0 - std::exp(-(t - 1000.0) / tau));
    run.temperatures.push_back(static_cast<float>(clean + (noise > 0 ? jitter(random) : 0.0)));
    run.times.push_back(t);
    t += spacing + late(random);
  }
  return run;
}

Run at_regular_times(std::vector<float> temperatures) {
  Run run;
  for (std::size_t i = 0; i < temperatures.size(); ++i) run.times.push_back(5.0 * i);
  run.temperatures = std::move(temperatures);
  return run;
}

// Sample set `index` of a fixed, varied family: mostly noisy rising curves of every start,
// rise and time constant (some outside the grid, on both sides), and flat, falling,
// single-sample, all-zero, and partly negative ones.
Run sample_set(int index) {
  std::mt19937 random(static_cast<unsigned>(7919 * index + 17));
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  auto count = [&](int low, int high) {
    return static_cast<std::size_t>(std::uniform_int_distribution<int>(low, high)(random));
  };
  switch (index % 10) {
    case 0:
      return curve(count(2, 30), uniform(25, 45), 0, 1000, uniform(0, 0.05), random);  // flat
    case 1:
      return curve(count(2, 30), uniform(50, 80), -uniform(1, 20), uniform(50, 3000),
                   uniform(0, 0.2), random);  // falling
    case 2:
      return index % 20 == 2 ? at_regular_times({static_cast<float>(uniform(-10, 90))})
                             : at_regular_times(std::vector<float>(count(1, 30), 0.0f));
    case 3:
      return curve(count(2, 20), uniform(-20, 5), uniform(1, 30), uniform(100, 4000),
                   uniform(0, 0.3), random);  // starting below 0 C
    case 4:
      return curve(count(40, 90), uniform(20, 60), uniform(5, 40), uniform(200, 3000),
                   uniform(0, 0.2), random, 30.0);  // longer runs
    case 5:
      return curve(count(10, 40), uniform(20, 60), uniform(5, 20), uniform(10, 150),
                   uniform(0, 0.1), random, 8.0);  // fast modules, below the grid
    case 6:
      return curve(count(20, 40), uniform(20, 60), uniform(5, 20), uniform(3000, 20000),
                   uniform(0, 0.05), random, 60.0);  // slow modules, above the grid
    default:
      return curve(count(2, 40), uniform(20, 60), uniform(0.1, 45), uniform(50, 5000),
                   uniform(0, 0.3), random);
  }
}

constexpr int kSetsPerShard = 8;
constexpr int kShards = 10;

class FastFitMatchesDirect : public ::testing::TestWithParam<int> {};

TEST_P(FastFitMatchesDirect, OnEverySampleSetOfTheShard) {
  for (int k = 0; k < kSetsPerShard; ++k) {
    const int index = GetParam() * kSetsPerShard + k;
    const auto run = sample_set(index);
    const auto direct = fit_tinf_direct(run.temperatures, run.times);
    const auto fast = fit_tinf(run.temperatures, run.times);
    ASSERT_EQ(direct.has_value(), fast.has_value()) << "set " << index;
    if (!direct) continue;
    EXPECT_EQ(fast->temperature_charge, direct->temperature_charge) << "set " << index;
    EXPECT_EQ(fast->time_constant, direct->time_constant) << "set " << index;
    EXPECT_EQ(fast->time_constant_at_edge, direct->time_constant_at_edge) << "set " << index;
    EXPECT_EQ(fast->charge_at_edge, direct->charge_at_edge) << "set " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(SampleSets, FastFitMatchesDirect, ::testing::Range(0, kShards),
                         [](const auto& shard) { return "shard" + std::to_string(shard.param); });

TEST(TinfFit, NoTemperatureAboveZeroGivesNoFit) {
  for (const std::vector<float>& temperatures :
       {std::vector<float>{}, std::vector<float>{0.0f}, std::vector<float>{0.0f, -3.0f, 0.0f}}) {
    const auto run = at_regular_times(temperatures);
    EXPECT_FALSE(fit_tinf(run.temperatures, run.times).has_value());
    EXPECT_FALSE(fit_tinf_direct(run.temperatures, run.times).has_value());
  }
}

TEST(TinfFit, SingleSampleTakesTheFirstCandidate) {
  const auto fit = fit_tinf({40.0f}, {0.0});
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->temperature_charge, 0.001f);
  EXPECT_EQ(fit->time_constant, kTinfShortestTau);
  EXPECT_FALSE(fit->time_constant_at_edge);
  EXPECT_EQ(fit_tinf_direct({40.0f}, {0.0}), fit);
}

TEST(TinfFit, TchargeStartsJustAboveTheLargestRise) {
  // The largest rise is 15.2: candidates 15.201, 15.701, ... below 40.2.
  std::vector<float> temperatures = {40.0f, 55.2f};
  temperatures.resize(30, 41.0f);
  const auto run = at_regular_times(temperatures);
  const auto fit = fit_tinf(run.temperatures, run.times);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->temperature_charge, static_cast<float>((55.2f - 40.0f) + 0.001));
  EXPECT_EQ(fit_tinf_direct(run.temperatures, run.times), fit);
}

// A sensor that reads absurdly high (a rise of 10^7 C) still gives the 25 C of candidates above
// the rise, where a float summed in steps of 0.5 stops growing and the grid never ends.
TEST(TinfFit, AbsurdRiseStillEndsTheGrid) {
  std::vector<float> temperatures = {40.0f, 1.0e7f + 40.0f};
  temperatures.resize(12, 41.0f);
  const auto run = at_regular_times(temperatures);
  const auto fit = fit_tinf(run.temperatures, run.times);
  ASSERT_TRUE(fit.has_value());
  EXPECT_GE(fit->temperature_charge, 1.0e7f);
  EXPECT_LT(fit->temperature_charge, 1.0e7f + 25.0f);
  EXPECT_EQ(fit_tinf_direct(run.temperatures, run.times), fit);
}

TEST(TinfFit, OneTimePerTemperatureIsNeeded) {
  EXPECT_THROW(fit_tinf({40.0f, 41.0f}, {0.0}), std::invalid_argument);
  EXPECT_THROW(fit_tinf_direct({40.0f}, {0.0, 5.0}), std::invalid_argument);
}

// The time constant and the settled temperature of curves sampled about every 4.1 s (five
// readings a second apart and the loop), over an hour or until 1.5 time constants have passed,
// whichever is longer (at most three hours), with the sensors' noise. The settled temperature
// comes within the Tcharge grid's step of the truth, the time constant within 10 %, for time
// constants on both sides of 200 to 3000 s; a module slower than the grid is marked.
TEST(TinfFit, RecoversTheCurveAtItsMeasuredTimes) {
  struct Case {
    const char* name;
    double tau;
    bool at_edge;
  };
  for (const Case& c : {Case{"fast module", 60, false}, Case{"default module", 253, false},
                        Case{"slow module", 1200, false}, Case{"slower", 2600, false},
                        Case{"beyond the standard range", 3400, false},
                        Case{"beyond the extension", 30000, true}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(3);
    const double span = std::min(std::max(3600.0, 1.5 * c.tau), 3 * 3600.0);
    const auto run =
        curve(static_cast<std::size_t>(span / 4.1), 40.0, 30.0, c.tau, 0.004, random, 4.1);
    const auto fit = fit_tinf(run.temperatures, run.times);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->time_constant_at_edge, c.at_edge);
    if (c.at_edge) continue;
    EXPECT_NEAR(fit->temperature_charge, 30.0f, 0.5f);
    EXPECT_NEAR(fit->time_constant, c.tau, 0.1 * c.tau);
  }
}

// A run's samples lie about 4.1 s apart, not 5: fitted at their times, the time constant is the
// module's; taken as 5 s apart it would come out about a fifth too long.
TEST(TinfFit, TimeConstantFollowsTheMeasuredSpacing) {
  std::mt19937 random(5);
  const auto run = curve(880, 40.0, 30.0, 253.0, 0.0, random, 4.1);
  const auto fit = fit_tinf(run.temperatures, run.times);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->time_constant, 253.0f, 3.0f);
}

}  // namespace
