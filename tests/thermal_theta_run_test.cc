// The thermal theta estimation test run by the installed tool on simulated hosts whose
// cooling is known.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Virtual seconds per real second: at 200, the modules' 3 s time constant passes in 15 ms.
constexpr double kTimeScale = 200;

// Two modules that settle within seconds: 30 C and 4 C/W, 42 C and 6.5 C/W.
const std::string kKnownCooling = R"({"devices": [
  {"location": "0000:01:00.0", "tau_s": 3, "ambient_c": 30, "theta_c_per_w": 4,
   "orange_c": 95, "red_c": 105},
  {"location": "0000:02:00.0", "tau_s": 3, "ambient_c": 42, "theta_c_per_w": 6.5,
   "orange_c": 100, "red_c": 112}]})";

std::vector<json> theta_records(const json& summary) {
  return qit::e2e::records_of(summary, "Temperature Theta Estimation Test");
}

class ThermalThetaRun : public ::testing::Test {
 protected:
  // Selects the theta test alone, so the summary's records and lines come from no other test.
  qit::e2e::Outcome run(const std::string& platform) {
    return qit::e2e::run_config(dir_.path(), qit::e2e::config_selecting({TEST_THERMAL}), platform,
                                kTimeScale);
  }

  qit::e2e::TempDir dir_;
};

TEST_F(ThermalThetaRun, ReportsTheCoolingOfEachModule) {
  const auto outcome = run(kKnownCooling);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const json summary = qit::e2e::read_summary(dir_.path());
  const auto records = theta_records(summary);
  ASSERT_EQ(records.size(), 2u);
  // The figures of `kKnownCooling` again, in the same device order, because records are matched to
  // modules by index. A change to one must be made in the other.
  const struct {
    double ambient, theta;
    int orange, red;
  } expected[] = {{30, 4, 95, 105}, {42, 6.5, 100, 112}};
  for (std::size_t i = 0; i < 2; ++i) {
    const json& record = records[i];
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    EXPECT_TRUE(record["Test Parameters"].is_null());
    const double theta = record["Estimated thermal resistance [C/W]"].get<double>();
    // The tolerance is relative: 0.12 C/W for the first module, 0.195 for the second.
    EXPECT_NEAR(theta, expected[i].theta, 0.03 * expected[i].theta);
    EXPECT_NEAR(record["Estimated ambient temperature [C]"].get<double>(), expected[i].ambient,
                1.0);
    const json& fit = record["Linear Regression params"];
    EXPECT_GE(fit["R_2"][0].get<double>(), 0.9);
    // Compares two reported figures with each other, not with the truth, hence a bound far tighter
    // than the 3 % above.
    EXPECT_NEAR(fit["theta"][0].get<double>(), theta, 0.006);

    const json& points = record["Thermal Stabilization Points"];
    EXPECT_EQ(points["Tested NN"], json::parse(R"(["1.qnf", "28.qnf", "48.qnf", "57.qnf"])"));
    EXPECT_EQ(points["Measured Tj [C]"].size(), 4u);
    EXPECT_EQ(points["Measured power [W]"].size(), 4u);
    EXPECT_EQ(points["Inference Duration [s]"].size(), 4u);

    const json& tables = record["temperature data"];
    EXPECT_EQ(tables["NN power [W]"], json::parse("[1, 2, 3, 4, 5, 6]"));
    const json& enabled = tables
        ["Max Ta can be reached before performance degradation - temperature throttling "
         "enabled"];
    const json& disabled = tables
        ["Max Ta can be reached before exceeding the temperature AMR - temperature "
         "throttling disabled"];
    // Both sizes are asserted before the loop, which reads entries 0 to 5 of each table.
    ASSERT_EQ(enabled.size(), 6u);
    ASSERT_EQ(disabled.size(), 6u);
    for (int p = 1; p <= 6; ++p) {
      // The highest ambient at p watts is the threshold less the rise p * theta. With theta at 4,
      // the first module at 3 W gives 95 - 12 = 83 C here and 105 - 12 = 93 C for red. The
      // reported theta is used because its permitted error of 0.12, times 6 W, would shift the
      // result by 0.72 C, far beyond 0.05.
      EXPECT_NEAR(enabled[p - 1].get<double>(), expected[i].orange - p * theta, 0.05);
      EXPECT_NEAR(disabled[p - 1].get<double>(), expected[i].red - p * theta, 0.05);
    }
  }
  // One test on two modules gives two lines, so the lines count modules as well as tests.
  const json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["Test name"], "Temperature Theta Estimation Test");
}

}  // namespace
