#pragma once

// Test support: a simulated host with many QV100 modules whose physics gives known figures, and a
// configuration that runs the whole battery on it in little real time.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

namespace qit::e2e::many_modules {

// Each module's cooling settles within a virtual minute (the default 240 s would take the theta
// test's four networks most of an hour), and the theta test judges stability over the last eight
// samples rather than fifteen: both only shorten the run, the fitted line stays the same.
inline constexpr double kTauS = 15;
inline constexpr int kThetaSamples = 8;
inline constexpr double kAmbientC = 35, kThetaCPerW = 5, kLeakageWPerC = 0.01;
inline constexpr int kOrangeC = 100, kRedC = 110;
// A current limit that ends the over-current ladder at its fourth rung, 108.qnf (6.4 W, 2.06 A
// at once) rather than its sixth, two 110-second windows sooner; no other network of the
// battery comes near it (57.qnf, the hottest, settles at 6.42 W, 1.95 A).
inline constexpr double kOverCurrentA = 2.0;

// The host's PCIe budget per module and direction: enough for every module's performance
// networks at once (heavy_load needs 16.1 Gbit/s on a Gen 3 x4 link), well below what the
// throughput test's loopbacks ask (the whole link, 25.2 Gbit/s), so that those share it.
inline constexpr double kBudgetPerModuleMbps = 17000;
// The share of the host's budget the throughput test's threshold asks for (see
// throughput_config_of).
inline constexpr double kThresholdShareOfBudget = 0.5;
inline constexpr double kLinkGbps = 32 * 128.0 / 130.0 * 0.8;  // Gen 3 x4: 128b/130b, 80 % payload

// Where a module settles with a network of `power_w`: leakage feeds the die temperature back.
inline double settled_c(double power_w) {
  return (kAmbientC + kThetaCPerW * (power_w - kLeakageWPerC * 25)) /
         (1 - kThetaCPerW * kLeakageWPerC);
}

inline std::string location_of(int index) {
  char text[32];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", index + 1);
  return text;
}

inline nlohmann::json platform_of(int modules) {
  nlohmann::json devices = nlohmann::json::array();
  for (int i = 0; i < modules; ++i) {
    devices.push_back({{"location", location_of(i)},
                       {"arch", "QV100"},
                       {"tau_s", kTauS},
                       {"ambient_c", kAmbientC},
                       {"theta_c_per_w", kThetaCPerW},
                       {"orange_c", kOrangeC},
                       {"red_c", kRedC},
                       {"overcurrent_a", kOverCurrentA}});
  }
  return {{"host", {{"pcie_budget_mbps", modules * kBudgetPerModuleMbps}}}, {"devices", devices}};
}

// Every test but the throughput test, which needs a clock of its own (see
// throughput_config_of); the stress run is the shortest long-term run, one minute without
// prediction.
inline nlohmann::json battery_config() {
  nlohmann::json config = qit::e2e::config_selecting(
      {TEST_INFER, TEST_THERMAL, TEST_PCIE_CONFIG, TEST_STRESS, TEST_PERFORMANCE, TEST_OC});
  config["general_configuration"]["continue_to_next_test_upon_failure"] = true;
  config["thermal_stress_test_parameters"] =
      nlohmann::json::array({{{"selected_pcie_id", {"all"}},
                              {"parameters", {{"tinf_prediction_run", false}, {"duration", 1}}}}});
  config["thermal_theta_estimation_test_parameters"] = nlohmann::json::array(
      {{{"selected_pcie_id", {"all"}}, {"parameters", {{"dsample", kThetaSamples}}}}});
  return config;
}

// The throughput test alone. It judges what the modules moved together over the time from the
// first tool's start to the last one's end, which is the whole budget only when all start at
// the same instant: sixteen starts lie tens of real milliseconds apart on a quiet machine, and
// up to a second on a machine as busy as stress-ng --cpu 12 makes it, a third of the 3-second
// runs even in real time. So the threshold asks for half the budget; the rates each module
// measured are checked against the whole budget on their own.
inline nlohmann::json throughput_config_of(int modules) {
  nlohmann::json config = qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT});
  config["pcie_throughput_test_parameters"] = {
      {"threshold", modules * kBudgetPerModuleMbps / 1000 * kThresholdShareOfBudget}};
  return config;
}

}  // namespace qit::e2e::many_modules
