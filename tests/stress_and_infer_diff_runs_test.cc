// Runs of the installed tool with the thermal stress and inference difference tests on
// simulated hosts, read back from the summary they leave.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_paths.h"
#include "app/test_keys.h"
#include "tests/support/run_tool.h"

namespace {

using nlohmann::json;
using qit::e2e::Outcome;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class StressAndInferDiffRun : public ::testing::Test {
 protected:
  Outcome run(const json& config, const std::string& platform, double time_scale) {
    qit::e2e::write_file(file("input.json"), config.dump(2));
    std::string platform_file;
    if (!platform.empty()) {
      platform_file = file("platform.json").string();
      qit::e2e::write_file(platform_file, platform);
    }
    return qit::e2e::run_tool_on_platform(dir_.path(), platform_file, {"input.json"}, time_scale);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  qit::e2e::TempDir dir_;
};

// The records of one kind in a summary, in order.
std::vector<json> records(const json& summary, const std::string& kind) {
  std::vector<json> found;
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    if (test.is_object() && test.contains(kind)) found.push_back(test[kind]);
  }
  return found;
}

json stress_section(const json& parameters) {
  return json::array({{{"selected_pcie_id", {"all"}}, {"parameters", parameters}}});
}

TEST_F(StressAndInferDiffRun, PredictionRunOnTwoModules) {
  auto config = qit::e2e::config_selecting({TEST_STRESS});
  config["thermal_stress_test_parameters"] = stress_section({{"tinf_prediction_run", true}});
  const auto outcome = run(config, R"({"devices": [
      {"location": "0000:01:00.0", "tau_s": 200}, {"location": "0000:02:00.0", "tau_s": 200}]})",
                           500);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto stress = records(qit::e2e::read_summary(dir_.path()), "Thermal Stress Test");
  ASSERT_EQ(stress.size(), 2u);
  for (const auto& record : stress) {
    EXPECT_EQ(record["Pass / Fail"], "Pass") << record;
    EXPECT_EQ(record["Test Parameters"]["duration"], 60);
    EXPECT_EQ(record["Test Parameters"]["tinf_prediction_run"], true);
    EXPECT_GT(record["average temperature measurements"].size(), 12u);
    const json& prediction = record["tinf parameters results"];
    // Never below the highest temperature reached + 7 (the averages are written rounded).
    EXPECT_GT(prediction["expected_temperature_inf"].get<double>(),
              record["average temperature measurements"].back().get<double>() + 7 - 0.01);
    EXPECT_THAT(prediction["output_msg"].get<std::string>(),
                StartsWith("In regard to the thermal model such that"));
  }
  EXPECT_THAT(outcome.out, HasSubstr("Thermal Stress Test passed\n"));
}

TEST_F(StressAndInferDiffRun, UserNetworkWithExpectedRatesOnTwoModulesAtOnce) {
  const std::string network = BASE_DIR + "/performance/QV100/basic_model.qnf";
  auto config = qit::e2e::config_selecting({TEST_STRESS});
  config["thermal_stress_test_parameters"] = json::array(
      {{{"selected_pcie_id", {"all"}},
        {"parameters", {{"tested_qnf", network}, {"expected_fps", 1327}, {"duration", 1}}}},
       {{"selected_pcie_id", {"0000:02:00.0"}},
        {"parameters", {{"tested_qnf", network}, {"expected_fps", 1000}, {"duration", 1}}}}});
  const auto outcome = run(config, "", 100);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto stress = records(qit::e2e::read_summary(dir_.path()), "Thermal Stress Test");
  ASSERT_EQ(stress.size(), 2u);
  EXPECT_EQ(stress[0]["Pass / Fail"], "Pass") << stress[0];
  EXPECT_NEAR(stress[0]["fps"].get<double>(), 1327.4, 3);
  EXPECT_EQ(stress[1]["Pass / Fail"], "Fail");
  EXPECT_EQ(stress[1]["Fail description"], "FPS is not as expected");
  EXPECT_NEAR(stress[1]["fps"].get<double>(), 1327.4, 3);
  EXPECT_TRUE(fs::exists(file(".stress_result_0000:01:00.0.csv")));
  EXPECT_TRUE(fs::exists(file(".stress_result_0000:02:00.0.csv")));
}

TEST_F(StressAndInferDiffRun, InferenceDifferenceFindsTheCorruptModule) {
  auto config = qit::e2e::config_selecting({TEST_INFER});
  const auto outcome = run(config, R"({"devices": [
      {"location": "0000:01:00.0"}, {"location": "0000:02:00.0", "faults": {"corrupt_output": true}}]})",
                           100);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto summary = qit::e2e::read_summary(dir_.path());
  const auto infer = records(summary, "Inference Difference test");
  ASSERT_EQ(infer.size(), 2u);
  EXPECT_EQ(infer[0]["Pass / Fail"], "Pass");
  EXPECT_EQ(infer[0]["Fail description"], "");
  EXPECT_THAT(infer[0]["Network"].get<std::string>(),
              HasSubstr("/inference_difference/QV100/resnet_v1_50.qnf"));
  EXPECT_EQ(infer[1]["Pass / Fail"], "Fail");
  EXPECT_EQ(infer[1]["Fail description"], "infer diff");
  const json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["Test name"], "Inference difference test");
  EXPECT_EQ(lines[1]["Pass / Fail"], "Fail");
  EXPECT_THAT(outcome.out, HasSubstr("Inference difference test failed\n"));
}

}  // namespace
