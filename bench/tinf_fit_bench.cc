// The settled-temperature fit runs once per module at the end of a prediction run, on about
// 720 samples (an hour at one sample every five seconds). Goal: the fit the tool uses is at
// least 50 times faster than the direct grid search it must agree with.
//
// What bounds the fast fit: one pass over the samples per time constant (2801 passes of
// multiply-adds, no exponential inside) and a constant-time error per candidate; the direct
// search takes an exponential per candidate and sample (about 50 x 2801 x 720).

#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "testers/tinf_fit.h"

namespace {

// An hour of a module warming from 40 C towards 70 C with a time constant of 600 s.
std::vector<float> hour_of_samples() {
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<float> temperatures;
  for (int i = 0; i < 720; ++i) {
    temperatures.push_back(
        static_cast<float>(40.0 + 30.0 * (1.0 - std::exp(-5.0 * i / 600.0)) + noise(random)));
  }
  return temperatures;
}

void BM_TinfFitDirect(benchmark::State& state) {
  const auto temperatures = hour_of_samples();
  for (auto _ : state) benchmark::DoNotOptimize(fit_tinf_direct(temperatures));
}
BENCHMARK(BM_TinfFitDirect)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TinfFit(benchmark::State& state) {
  const auto temperatures = hour_of_samples();
  for (auto _ : state) benchmark::DoNotOptimize(fit_tinf(temperatures));
}
BENCHMARK(BM_TinfFit)->Unit(benchmark::kMillisecond);

}  // namespace
