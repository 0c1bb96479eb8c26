// How close the thermal figures of the installed tool come to the simulated modules' own
// physics (the ground truth), on modules from fast (time constant of a minute) to slow (nearly
// an hour), with the sensors' noise. Each run holds several modules, one per case; the virtual
// hours they take pass at a high time scale, which the figures do not depend on: every sample
// is dated by the clock.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reports/result.h"
#include "sim/model/description.h"
#include "sim/model/physics.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The theta test's virtual hours pass at 500: however late a busy machine starts the inference
// tool, a network is judged on fifteen samples taken once its load shows. The stress run, whose
// stop rule looks at only twelve samples and would take a late start for a settled module, runs at
// 100; a module whose die settles within a minute runs on its own at 20, where a busy machine's
// delays of tens of milliseconds in taking a sample stay a small part of its time constant. A
// busier machine, which starts the tools later, gets a slower clock (see stress_time_scale).
constexpr double kTimeScale = 500;
constexpr double kStressTimeScale = 100;
constexpr double kFastStressTimeScale = 20;
// How late in virtual seconds a stress run's tool may start: well inside the twelve samples
// (about 49 s) of the stop rule, which would take an idle die for a settled one.
constexpr double kStressStartBudgetSeconds = 15;

// One simulated module: its cooling and the time constant its die really follows.
struct Cooling {
  const char* location;
  double ambient;
  double theta;
  double tau;  // the description's; leakage makes the effective one longer
};

std::string platform_of(const std::vector<Cooling>& coolings) {
  json devices = json::array();
  for (const auto& c : coolings) {
    devices.push_back({{"location", c.location},
                       {"ambient_c", c.ambient},
                       {"theta_c_per_w", c.theta},
                       {"tau_s", c.tau}});
  }
  return json{{"devices", devices}}.dump();
}

quarvelsim::DeviceDescription description_of(const std::vector<Cooling>& coolings, std::size_t i) {
  return quarvelsim::parse_description(platform_of(coolings)).devices.at(i);
}

double effective_tau(const quarvelsim::DeviceDescription& d) {
  return d.tau_s / (1 - d.theta_c_per_w * d.leakage_w_per_c);
}

std::vector<json> records(const json& summary, const std::string& kind) {
  std::vector<json> found;
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    if (test.is_object() && test.contains(kind)) found.push_back(test[kind]);
  }
  return found;
}

class ThermalAccuracyRun : public ::testing::Test {
 protected:
  // Hours of virtual time at a high scale: a sanitized tool starts and samples too slowly for it.
  // The estimators' accuracy on the same physics is checked in every build by the unit tests.
  void SetUp() override {
    if (qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer) {
      GTEST_SKIP() << "too slow for time scale " << kTimeScale << " in a sanitized build";
    }
  }

  qit::e2e::Outcome run(const json& config, const std::vector<Cooling>& coolings,
                        double time_scale) {
    qit::e2e::write_file(dir_.path() / "input.json", config.dump(2));
    const auto platform_file = dir_.path() / "platform.json";
    qit::e2e::write_file(platform_file, platform_of(coolings));
    return qit::e2e::run_tool_on_platform(dir_.path(), platform_file.string(), {"input.json"},
                                          time_scale);
  }

  // Runs the stress test with its prediction on `coolings` and checks each module's prediction.
  void check_stress_predictions(const json& config, const std::vector<Cooling>& coolings,
                                double preferred_time_scale) {
    const auto clock =
        qit::e2e::choose_time_scale(preferred_time_scale, preferred_time_scale / 4,
                                    kStressStartBudgetSeconds, static_cast<int>(coolings.size()));
    if (!clock.ok) GTEST_SKIP() << clock.why;
    const auto outcome = run(config, coolings, clock.time_scale);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto found = records(qit::e2e::read_summary(dir_.path()), SUMMARY_TEST_STRESS);
    ASSERT_EQ(found.size(), coolings.size());
    constexpr double kNetworkPowerW = 6.0;  // 57.qnf

    for (std::size_t i = 0; i < coolings.size(); ++i) {
      const json& record = found[i];
      const auto truth = description_of(coolings, i);
      SCOPED_TRACE(record.dump().substr(0, 600));
      const double settled = quarvelsim::settled_temperature(truth, kNetworkPowerW);
      const json& prediction = record["tinf parameters results"];
      const double predicted = prediction["expected_temperature_inf"].get<double>();
      const double tau = prediction["optimal_time_constant"].get<double>();
      const double run_seconds =
          4.1 * static_cast<double>(record["average temperature measurements"].size());
      std::printf(
          "stress: tau %6.0f s (effective %6.0f s): predicted - 7 %.2f / settled %.2f "
          "(%+.2f C), time constant %.0f / %.0f (%+.1f %%) over about %.0f s\n",
          truth.tau_s, effective_tau(truth), predicted - 7, settled, predicted - 7 - settled, tau,
          effective_tau(truth), 100 * (tau - effective_tau(truth)) / effective_tau(truth),
          run_seconds);
      EXPECT_NEAR(predicted - 7, settled, 1.0);
      if (run_seconds >= 1.5 * effective_tau(truth)) {
        EXPECT_NEAR(tau, effective_tau(truth), 0.1 * effective_tau(truth));
      }
      const std::string message = prediction["output_msg"].get<std::string>();
      if (settled + 7 >= truth.red_c) {
        EXPECT_EQ(record["Pass / Fail"], "Fail");
        EXPECT_THAT(record["Fail description"].get<std::string>(),
                    HasSubstr("reaches the critical limit 110 C"));
      } else {
        EXPECT_EQ(record["Pass / Fail"], "Pass") << record["Fail description"];
        EXPECT_THAT(message, ::testing::Not(HasSubstr("prediction uncertain")));
      }
    }
  }

  qit::e2e::TempDir dir_;
};

// Theta within 3 % and ambient within 1 C for effective time constants from about a minute to
// 3000 s, no network held longer than about three of them.
TEST_F(ThermalAccuracyRun, ThetaAndAmbientFromFastToSlowModules) {
  const std::vector<Cooling> coolings = {{"0000:01:00.0", 35, 5, 57},
                                         {"0000:02:00.0", 30, 4, 600},
                                         {"0000:03:00.0", 40, 6, 1500},
                                         {"0000:04:00.0", 35, 5, 2850}};
  const auto outcome = run(qit::e2e::config_selecting({TEST_THERMAL}), coolings, kTimeScale);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto found = records(qit::e2e::read_summary(dir_.path()), SUMMARY_TEST_THERMAL);
  ASSERT_EQ(found.size(), coolings.size());

  double slowest = 0;
  for (std::size_t i = 0; i < coolings.size(); ++i) {
    const auto truth = description_of(coolings, i);
    slowest = std::max(slowest, effective_tau(truth));
  }
  for (std::size_t i = 0; i < coolings.size(); ++i) {
    const json& record = found[i];
    const auto truth = description_of(coolings, i);
    SCOPED_TRACE(record.dump());
    const double theta = record["Estimated thermal resistance [C/W]"].get<double>();
    const double ambient = record["Estimated ambient temperature [C]"].get<double>();
    std::printf(
        "theta: tau %6.0f s (effective %6.0f s): theta %.3f / %.3f (%+.2f %%), ambient %.2f / "
        "%.2f (%+.2f C)\n",
        truth.tau_s, effective_tau(truth), theta, truth.theta_c_per_w,
        100 * (theta - truth.theta_c_per_w) / truth.theta_c_per_w, ambient, truth.ambient_c,
        ambient - truth.ambient_c);
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_NEAR(theta, truth.theta_c_per_w, 0.03 * truth.theta_c_per_w);
    EXPECT_NEAR(ambient, truth.ambient_c, 1.0);

    const json& points = record["Thermal Stabilization Points"];
    ASSERT_EQ(points["Measured Tj [C]"].size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
      // Each point is where the die settles with that network: on the module's line.
      const double power = points["Measured power [W]"][n].get<double>();
      const double tj = points["Measured Tj [C]"][n].get<double>();
      EXPECT_NEAR(tj, truth.ambient_c + truth.theta_c_per_w * power, 0.3) << "network " << n;
      // The modules run in step: the slowest one sets every network's length.
      EXPECT_LE(points["Inference Duration [s]"][n].get<double>(), 3 * slowest + 120);
    }
  }
}

// The prediction less its 7 C margin within 1 C of where the die settles, for effective time
// constants up to 2600 s, and the time constant within 10 % where the run lasted 1.5 of them.
// A module whose cooling lets it settle above its red threshold fails, although its hour stays
// below it.
TEST_F(ThermalAccuracyRun, StressPredictionFromFastToSlowModulesAndAnOverheatingOne) {
  auto config = qit::e2e::config_selecting({TEST_STRESS});
  config["thermal_stress_test_parameters"] = json::array(
      {{{"selected_pcie_id", {"all"}}, {"parameters", {{"tinf_prediction_run", true}}}}});
  struct Group {
    std::vector<Cooling> coolings;
    double time_scale;
  };
  const std::vector<Group> groups = {{{{"0000:01:00.0", 35, 5, 57}}, kFastStressTimeScale},
                                     {{{"0000:02:00.0", 30, 4, 600},
                                       {"0000:03:00.0", 40, 6, 1500},
                                       {"0000:04:00.0", 35, 5, 2470},
                                       {"0000:05:00.0", 35, 12, 1800}},
                                      kStressTimeScale}};
  for (const auto& [coolings, time_scale] : groups) {
    check_stress_predictions(config, coolings, time_scale);
  }
}

// A module that never settles within the bound fails, naming the network and how far its
// temperature moved in the last window; the test does not wait for ever. (Its first network
// raises the die so little that a time constant beyond the searched ones can pass for a settled
// die: the bound names whichever network it was.)
TEST_F(ThermalAccuracyRun, ModuleThatNeverSettlesFailsAtTheBound) {
  const std::vector<Cooling> coolings = {{"0000:01:00.0", 35, 5, 40000}};
  const auto outcome = run(qit::e2e::config_selecting({TEST_THERMAL}), coolings, kTimeScale);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto found = records(qit::e2e::read_summary(dir_.path()), SUMMARY_TEST_THERMAL);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["Pass / Fail"], "Fail");
  EXPECT_THAT(
      found[0]["Fail description"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]+\\.qnf did not settle within 10800 s: its die temperature "
                              "moved [0-9.]+ C over the last 15 samples"));
}

}  // namespace
