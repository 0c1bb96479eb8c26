// The thermal figures' accuracy against the simulator's physics (the ground truth), without
// real time: the simulator's own model of the die is advanced through virtual seconds and read
// as the testers read it (five readings a second apart per sample, the sensors' offsets and
// noise, the power with its leakage), and the testers' estimators are applied to the samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/model/description.h"
#include "sim/model/device_state.h"
#include "sim/model/physics.h"
#include "testers/thermal_tester.h"
#include "testers/tinf_fit.h"

namespace {

using quarvelsim::DeviceDescription;
using quarvelsim::DeviceState;

// A simulated module under one network after another, sampled like the tool samples it.
class Module {
 public:
  Module(double ambient, double theta, double tau) {
    description_.ambient_c = ambient;
    description_.theta_c_per_w = theta;
    description_.tau_s = tau;
    state_ = quarvelsim::idle_state(description_, 0);
    state_.throttling = false;  // the thermal tests switch it off
  }

  double effective_tau() const {
    return description_.tau_s / (1 - description_.theta_c_per_w * description_.leakage_w_per_c);
  }
  const DeviceDescription& description() const { return description_; }

  // Loads a network drawing `power_w` (at 25 C) a few seconds from now, as a tool does.
  void load(double power_w) {
    now_ += 3;
    quarvelsim::advance(state_, description_, now_);
    quarvelsim::Load network;
    network.power_w = power_w;
    network.started_at = now_;
    state_.load = network;
  }
  void unload() {
    quarvelsim::advance(state_, description_, now_);
    state_.load.reset();
  }

  // One sample of five readings and the power; its time is the middle of the call.
  qit::DeviceTemp sample(double& taken_at) {
    const double before = now_;
    qit::DeviceTemp reading;
    for (int r = 0; r < 5; ++r) {
      quarvelsim::advance(state_, description_, now_);
      const double die = state_.temperature_c;
      reading.ts0 += static_cast<float>(die - quarvelsim::SENSOR_OFFSET_C +
                                        quarvelsim::SENSOR_NOISE_C * unit()) /
                     5;
      reading.ts1 += static_cast<float>(die + quarvelsim::SENSOR_OFFSET_C +
                                        quarvelsim::SENSOR_NOISE_C * unit()) /
                     5;
      if (r < 4) now_ += 1.0 + 0.05 * std::abs(unit());  // a busy host is late, never early
    }
    quarvelsim::advance(state_, description_, now_);
    reading.power = static_cast<float>(quarvelsim::power_w(description_, state_) +
                                       quarvelsim::POWER_NOISE_W * unit());
    reading.average = (reading.ts0 + reading.ts1) * 0.5f;
    reading.has_power = true;
    now_ += 0.05;
    taken_at = 0.5 * (before + now_);
    return reading;
  }
  double now() const { return now_; }

 private:
  double unit() { return std::uniform_real_distribution<double>(-1, 1)(random_); }

  DeviceDescription description_;
  DeviceState state_;
  std::mt19937 random_{7};
  double now_ = 0;
};

// The theta test's operating points on the four thermal networks, each network sampled until
// its settled temperature is known as the test's stop rule decides it (dsample 15, dtemp 0.3).
TEST(ThermalAccuracy, ThetaAndAmbientFromFastToSlowModules) {
  struct Case {
    double ambient, theta, tau;
  };
  for (const Case& c : {Case{35, 5, 57}, Case{35, 5, 240}, Case{30, 4, 600}, Case{40, 6, 1500},
                        Case{35, 5, 2850}}) {
    Module module(c.ambient, c.theta, c.tau);
    SCOPED_TRACE("effective time constant " + std::to_string(module.effective_tau()));
    std::vector<float> powers, temperatures;
    double longest = 0;
    for (double network_power : {1.5, 3.0, 4.5, 6.0}) {
      module.load(network_power);
      const double start = module.now();
      std::vector<qit::DeviceTemp> samples;
      std::vector<double> times;
      std::optional<SettledEstimate> point;
      while (module.now() - start < kLongestSettlingSeconds) {
        double taken_at = 0;
        samples.push_back(module.sample(taken_at));
        times.push_back(taken_at);
        // As the test checks: from 15 samples on, about 50 times over a network's run.
        if (samples.size() < 15 ||
            (samples.size() - 15) % std::max<std::size_t>(1, samples.size() / 50) != 0)
          continue;
        point = estimate_operating_point(samples, times);
        if (point && settles_within(*point, 0.15)) break;
        point.reset();
      }
      longest = std::max(longest, module.now() - start);
      module.unload();
      ASSERT_TRUE(point.has_value()) << "network of " << network_power << " W never settled";
      powers.push_back(static_cast<float>(point->power));
      temperatures.push_back(static_cast<float>(point->temperature));
    }
    const auto [theta, ambient, r2] = linear_regression(powers, temperatures);
    std::printf(
        "theta: tau %5.0f s (effective %5.0f s): theta %.3f / %.1f (%+.2f %%), ambient "
        "%.2f / %.0f (%+.2f C), longest network %.0f s (%.2f time constants)\n",
        c.tau, module.effective_tau(), static_cast<double>(theta), c.theta,
        100 * (static_cast<double>(theta) - c.theta) / c.theta, static_cast<double>(ambient),
        c.ambient, static_cast<double>(ambient) - c.ambient, longest,
        longest / module.effective_tau());
    EXPECT_NEAR(theta, c.theta, 0.03 * c.theta);
    EXPECT_NEAR(ambient, c.ambient, 1.0);
    EXPECT_GE(r2, 0.99f);
    EXPECT_LE(longest, std::max(3 * module.effective_tau(), 300.0));
  }
}

// The stress test's prediction run of 57.qnf (6 W): at most an hour, ended early once twelve
// samples rose less than 0.1 C. The prediction less its 7 C margin comes within 1 C of where
// the die settles, the time constant within 10 % where the run lasted 1.5 of them; the module
// that would settle above its red threshold is predicted to.
TEST(ThermalAccuracy, StressPredictionFromFastToSlowModules) {
  struct Case {
    double ambient, theta, tau;
  };
  for (const Case& c : {Case{35, 5, 57}, Case{35, 5, 240}, Case{30, 4, 600}, Case{40, 6, 1500},
                        Case{35, 5, 2000}, Case{35, 5, 2470}, Case{35, 12, 1800}}) {
    Module module(c.ambient, c.theta, c.tau);
    SCOPED_TRACE("effective time constant " + std::to_string(module.effective_tau()));
    module.load(6.0);
    const double start = module.now();
    std::vector<float> temperatures;
    std::vector<double> times;
    while (module.now() - start <= 3600) {
      double taken_at = 0;
      const auto reading = module.sample(taken_at);
      if (module.now() - start > 3600) break;
      temperatures.push_back(reading.average);
      times.push_back(taken_at);
      if (temperatures.size() >= 12 &&
          temperatures.back() - temperatures[temperatures.size() - 12] < 0.1f) {
        break;
      }
    }
    const auto fit = fit_tinf(temperatures, times);
    ASSERT_TRUE(fit.has_value());
    const double settled = quarvelsim::settled_temperature(module.description(), 6.0);
    const double predicted =
        static_cast<double>(temperatures.front() + fit->temperature_charge) + 7;
    const double span = times.back() - times.front();
    const double tau = static_cast<double>(fit->time_constant);
    std::printf(
        "stress: tau %5.0f s (effective %5.0f s): predicted - 7 %.2f / settled %.2f "
        "(%+.2f C), time constant %.0f (%+.1f %%) over %.0f s (%.2f time constants)\n",
        c.tau, module.effective_tau(), predicted - 7, settled, predicted - 7 - settled, tau,
        100 * (tau - module.effective_tau()) / module.effective_tau(), span,
        span / module.effective_tau());
    EXPECT_NEAR(predicted - 7, settled, 1.0);
    if (span >= 1.5 * module.effective_tau()) {
      EXPECT_NEAR(tau, module.effective_tau(), 0.1 * module.effective_tau());
    }
    EXPECT_FALSE(fit->time_constant_at_edge);
    EXPECT_EQ(predicted >= module.description().red_c, settled + 7 >= module.description().red_c);
  }
}

}  // namespace
