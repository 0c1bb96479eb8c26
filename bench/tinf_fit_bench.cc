// The settled-temperature fit runs once per module at the end of a prediction run, on about
// 880 samples (an hour at one sample about every 4.1 seconds). Goal: the fit the tool uses is at
// least 30 times faster than the direct grid search it must agree with.
//
// What bounds the fast fit: one pass over the samples per time constant (2801 passes, an
// exponential per sample, since the samples' times are measured) and a constant-time error per
// candidate; the direct search takes an exponential per candidate and sample
// (about 50 x 2801 x 880).

#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "testers/tinf_fit.h"

namespace {

// An hour of a module warming from 40 C towards 70 C with a time constant of 600 s.
struct Hour {
  std::vector<float> temperatures;
  std::vector<double> times;
};

Hour hour_of_samples() {
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::uniform_real_distribution<double> late(-0.2, 0.2);
  Hour hour;
  double t = 0;
  for (int i = 0; i < 880; ++i) {
    hour.temperatures.push_back(
        static_cast<float>(40.0 + 30.0 * (1.0 - std::exp(-t / 600.0)) + noise(random)));
    hour.times.push_back(t);
    t += 4.1 + late(random);
  }
  return hour;
}

void BM_TinfFitDirect(benchmark::State& state) {
  const auto hour = hour_of_samples();
  for (auto _ : state) benchmark::DoNotOptimize(fit_tinf_direct(hour.temperatures, hour.times));
}
BENCHMARK(BM_TinfFitDirect)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TinfFit(benchmark::State& state) {
  const auto hour = hour_of_samples();
  for (auto _ : state) benchmark::DoNotOptimize(fit_tinf(hour.temperatures, hour.times));
}
BENCHMARK(BM_TinfFit)->Unit(benchmark::kMillisecond);

}  // namespace
