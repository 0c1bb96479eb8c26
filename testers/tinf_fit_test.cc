#include "testers/tinf_fit.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A first-order curve T0 + rise * (1 - exp(-5i / tau)) with Gaussian noise, n samples.
std::vector<float> curve(std::size_t n, double t0, double rise, double tau, double noise,
                         std::mt19937& random) {
  std::normal_distribution<double> jitter(0.0, noise > 0 ? noise : 1.0);
  std::vector<float> temperatures;
  for (std::size_t i = 0; i < n; ++i) {
    const double clean = t0 + rise * (1.0 - std::exp(-5.0 * static_cast<double>(i) / tau));
    temperatures.push_back(static_cast<float>(clean + (noise > 0 ? jitter(random) : 0.0)));
  }
  return temperatures;
}

// Sample set `index` of a fixed, varied family: mostly noisy rising curves of every start,
// rise and time constant (some outside the grid), and flat, falling, single-sample, all-zero,
// and partly negative ones.
std::vector<float> sample_set(int index) {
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
      return index % 20 == 2 ? std::vector<float>{static_cast<float>(uniform(-10, 90))}
                             : std::vector<float>(count(1, 30), 0.0f);  // one sample, all zero
    case 3:
      return curve(count(2, 20), uniform(-20, 5), uniform(1, 30), uniform(100, 4000),
                   uniform(0, 0.3), random);  // starting below 0 C
    case 4:
      return curve(count(40, 90), uniform(20, 60), uniform(5, 40), uniform(200, 3000),
                   uniform(0, 0.2), random);  // longer runs
    default:
      return curve(count(2, 40), uniform(20, 60), uniform(0.1, 45), uniform(50, 5000),
                   uniform(0, 0.3), random);
  }
}

constexpr int kSetsPerShard = 21;
constexpr int kShards = 10;

class FastFitMatchesDirect : public ::testing::TestWithParam<int> {};

TEST_P(FastFitMatchesDirect, OnEverySampleSetOfTheShard) {
  for (int k = 0; k < kSetsPerShard; ++k) {
    const int index = GetParam() * kSetsPerShard + k;
    const auto temperatures = sample_set(index);
    const auto direct = fit_tinf_direct(temperatures);
    const auto fast = fit_tinf(temperatures);
    ASSERT_EQ(direct.has_value(), fast.has_value()) << "set " << index;
    if (!direct) continue;
    EXPECT_EQ(fast->temperature_charge, direct->temperature_charge) << "set " << index;
    EXPECT_EQ(fast->time_constant, direct->time_constant) << "set " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(SampleSets, FastFitMatchesDirect, ::testing::Range(0, kShards),
                         [](const auto& shard) { return "shard" + std::to_string(shard.param); });

TEST(TinfFit, NoTemperatureAboveZeroGivesNoFit) {
  for (const std::vector<float>& temperatures :
       {std::vector<float>{}, std::vector<float>{0.0f}, std::vector<float>{0.0f, -3.0f, 0.0f}}) {
    EXPECT_FALSE(fit_tinf(temperatures).has_value());
    EXPECT_FALSE(fit_tinf_direct(temperatures).has_value());
  }
}

TEST(TinfFit, SingleSampleTakesTheFirstCandidate) {
  const auto fit = fit_tinf({40.0f});
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->temperature_charge, 0.001f);
  EXPECT_EQ(fit->time_constant, 200.0f);
}

TEST(TinfFit, TchargeStartsJustAboveTheLargestRise) {
  // The largest rise is 15.2: candidates 15.201, 15.701, ... below 40.2.
  std::vector<float> temperatures = {40.0f, 55.2f};
  temperatures.resize(30, 41.0f);
  const auto fit = fit_tinf(temperatures);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->temperature_charge, static_cast<float>((55.2f - 40.0f) + 0.001));
  EXPECT_EQ(fit_tinf_direct(temperatures), fit);
}

// A sensor that reads absurdly high (a rise of 10^7 C) still gives the 25 C of candidates above
// the rise, where a float summed in steps of 0.5 stops growing and the grid never ends.
TEST(TinfFit, AbsurdRiseStillEndsTheGrid) {
  std::vector<float> temperatures = {40.0f, 1.0e7f + 40.0f};
  temperatures.resize(12, 41.0f);
  const auto fit = fit_tinf(temperatures);
  ASSERT_TRUE(fit.has_value());
  EXPECT_GE(fit->temperature_charge, 1.0e7f);
  EXPECT_LT(fit->temperature_charge, 1.0e7f + 25.0f);
  EXPECT_EQ(fit_tinf_direct(temperatures), fit);
}

TEST(TinfFit, RecoversACleanCurveInsideTheGrid) {
  std::mt19937 random(1);
  // The rise is a multiple of 0.5 above the first candidate once the largest rise is known.
  const auto temperatures = curve(720, 40.0, 30.0, 600.0, 0.0, random);
  const auto fit = fit_tinf(temperatures);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->temperature_charge, 30.0f, 0.5f);
  EXPECT_NEAR(fit->time_constant, 600.0f, 30.0f);
}

}  // namespace
