// Runs of the installed tool with the thermal stress and inference difference tests on
// simulated hosts, read back from the summary they leave.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_paths.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using qit::e2e::Outcome;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Keeps one temporary folder per test, as GoogleTest makes a new object for each. Unlike a fixture
// with defaults, run() makes the caller state both the platform and the time scale.
class StressAndInferDiffRun : public ::testing::Test {
 protected:
  Outcome run(const json& config, const std::string& platform, double time_scale) {
    return qit::e2e::run_config(dir_.path(), config, platform, time_scale);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  qit::e2e::TempDir dir_;
};

using qit::e2e::records_of;

// Builds a one-entry list that applies `parameters` to all modules. The nested braces become
// [{"selected_pcie_id": ["all"], "parameters": {...}}]: a list of pairs that start with a string
// turns into an object, while {"all"} stays an array.
json stress_section(const json& parameters) {
  return json::array({{{"selected_pcie_id", {"all"}}, {"parameters", parameters}}});
}

TEST_F(StressAndInferDiffRun, PredictionRunOnTwoModules) {
  auto config = qit::e2e::config_selecting({TEST_STRESS});
  config["thermal_stress_test_parameters"] = stress_section({{"tinf_prediction_run", true}});
  const auto outcome = run(config, R"({"devices": [
      {"location": "0000:01:00.0", "tau_s": 200}, {"location": "0000:02:00.0", "tau_s": 200}]})",
                           200);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto stress = records_of(qit::e2e::read_summary(dir_.path()), "Thermal Stress Test");
  ASSERT_EQ(stress.size(), 2u);
  for (const auto& record : stress) {
    EXPECT_EQ(record["Pass / Fail"], "Pass") << record;
    // The configuration sets only tinf_prediction_run, so the 60 comes from the tool: the record
    // shows the parameters in force and not just those the user wrote.
    EXPECT_EQ(record["Test Parameters"]["duration"], 60);
    EXPECT_EQ(record["Test Parameters"]["tinf_prediction_run"], true);
    // At least 12 averages for a duration of 60 means one for every 5 or fewer units of it. More
    // are accepted.
    EXPECT_GE(record["average temperature measurements"].size(), 12u);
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
  // The network lies in the tool's installed data, yet it is passed as a user's own file through
  // tested_qnf.
  const std::string network = BASE_DIR + "/performance/QV100/basic_model.qnf";
  auto config = qit::e2e::config_selecting({TEST_STRESS});
  // The first entry covers all modules and the second names one of them again. The results below
  // show that the second entry replaces the first for 0000:02:00.0: that module is held to 1000
  // and not to 1327.
  config["thermal_stress_test_parameters"] = json::array(
      {{{"selected_pcie_id", {"all"}},
        {"parameters", {{"tested_qnf", network}, {"expected_fps", 1327}, {"duration", 1}}}},
       {{"selected_pcie_id", {"0000:02:00.0"}},
        {"parameters", {{"tested_qnf", network}, {"expected_fps", 1000}, {"duration", 1}}}}});
  const auto outcome = run(config, "", 100);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto stress = records_of(qit::e2e::read_summary(dir_.path()), "Thermal Stress Test");
  // Two records and not three: naming a module twice changes its parameters but does not run it
  // twice.
  ASSERT_EQ(stress.size(), 2u);
  EXPECT_EQ(stress[0]["Pass / Fail"], "Pass") << stress[0];
  EXPECT_NEAR(stress[0]["fps"].get<double>(), 1327.4, 3);
  // The module is faster than asked, about 1327 against 1000, and still fails. The expected rate
  // is a value to match and not a minimum.
  EXPECT_EQ(stress[1]["Pass / Fail"], "Fail");
  EXPECT_EQ(stress[1]["Fail description"], "FPS is not as expected");
  EXPECT_NEAR(stress[1]["fps"].get<double>(), 1327.4, 3);
  // The location is part of the file name, which keeps the results of modules tested at once
  // apart.
  EXPECT_TRUE(fs::exists(file(".stress_result_0000:01:00.0.csv")));
  EXPECT_TRUE(fs::exists(file(".stress_result_0000:02:00.0.csv")));
}

TEST_F(StressAndInferDiffRun, InferenceDifferenceFindsTheCorruptModule) {
  auto config = qit::e2e::config_selecting({TEST_INFER});
  const auto outcome = run(config, R"({"devices": [
      {"location": "0000:01:00.0"}, {"location": "0000:02:00.0", "faults": {"corrupt_output": true}}]})",
                           100);
  // A corrupt module is reported in the summary; the run itself still ends with 0.
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto summary = qit::e2e::read_summary(dir_.path());
  const auto infer = records_of(summary, "Inference Difference test");
  ASSERT_EQ(infer.size(), 2u);
  EXPECT_EQ(infer[0]["Pass / Fail"], "Pass");
  EXPECT_EQ(infer[0]["Fail description"], "");
  // Only the end of the path is compared, so the check does not depend on where the data is
  // installed.
  EXPECT_THAT(infer[0]["Network"].get<std::string>(),
              HasSubstr("/inference_difference/QV100/resnet_v1_50.qnf"));
  EXPECT_EQ(infer[1]["Pass / Fail"], "Fail");
  EXPECT_EQ(infer[1]["Fail description"], "infer diff");
  const json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  ASSERT_EQ(lines.size(), 2u);
  // The summary line and the console spell the name with a small "d" in "difference", whereas the
  // record's key above has a capital one. The two spellings are separate strings and must not be
  // merged here.
  EXPECT_EQ(lines[1]["Test name"], "Inference difference test");
  EXPECT_EQ(lines[1]["Pass / Fail"], "Fail");
  EXPECT_THAT(outcome.out, HasSubstr("Inference difference test failed\n"));
}

// What a module's data tree or a fault does to the inference difference record.
struct InferDiffCase {
  const char* name;
  // JSON text of the module's "faults" object, or empty for a module without faults.
  std::string faults;                                 // of the one module
  // May be null, in which case the data tree is used as copied.
  std::function<void(const fs::path& folder)> alter;  // the module's data folder
  // Gets the "Fail description" of the record and makes the expectations that are specific to the
  // case.
  std::function<void(const std::string& description)> check;
};

// The error messages are expected to name this installed path even though the run reads an altered
// copy of the tree, so the cases build their texts from it and not from the copy's folder.
const std::string kInferDir = BASE_DIR + "/inference_difference/QV100/";

// Rewrites the network file of `folder` after `change` has altered its JSON.
void change_network(const fs::path& folder, const std::function<void(json&)>& change) {
  // The whole file is parsed, changed in memory and written back, so `change` can edit any part of
  // the network and the result is still valid JSON.
  json network = json::parse(qit::e2e::read_file(folder / "resnet_v1_50.qnf"));
  change(network);
  qit::e2e::write_file(folder / "resnet_v1_50.qnf", network.dump());
}

void PrintTo(const InferDiffCase& row, std::ostream* out) {
  *out << row.name;
}

class InferDiffRun : public StressAndInferDiffRun,
                     public ::testing::WithParamInterface<InferDiffCase> {};

TEST_P(InferDiffRun, RecordsTheFailure) {
  const InferDiffCase& c = GetParam();
  // Each case alters its own copy, so removing or rewriting a file affects neither the installed
  // data nor the other cases.
  const fs::path tree = qit::e2e::copy_data_tree(dir_.path());
  if (c.alter) c.alter(tree / "inference_difference/QV100");
  qit::e2e::write_file(file("input.json"), qit::e2e::config_selecting({TEST_INFER}).dump(2));
  // The object is left open after the location so that the faults can follow, and is closed at the
  // end. WriteFails gives {"location": "0000:01:00.0", "faults": {"write_fails": true}}; without
  // faults only the location remains.
  const std::string module = R"({"location": "0000:01:00.0")" +
                             (c.faults.empty() ? "" : R"(, "faults": )" + c.faults) + "}";
  qit::e2e::write_file(file("platform.json"), R"({"devices": [)" + module + "]}");
  const auto outcome = qit::e2e::run_tool_on_platform(dir_.path(), file("platform.json").string(),
                                                      {"input.json"}, 100, tree);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto infer = records_of(qit::e2e::read_summary(dir_.path()), "Inference Difference test");
  ASSERT_EQ(infer.size(), 1u);
  EXPECT_EQ(infer[0]["Pass / Fail"], "Fail");
  c.check(infer[0]["Fail description"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InferDiffRun,
    ::testing::Values(
        InferDiffCase{"MissingInput", "", [](const fs::path& f) { fs::remove(f / "input.bin"); },
                      [](const std::string& d) {
                        EXPECT_THAT(d, StartsWith("Can't open file: " + kInferDir + "input.bin"));
                      }},
        InferDiffCase{"MissingReference", "",
                      [](const fs::path& f) { fs::remove(f / "reference_output.bin"); },
                      [](const std::string& d) {
                        EXPECT_EQ(d, "Can't open file: " + kInferDir + "reference_output.bin");
                      }},
        InferDiffCase{"ReferenceOneByteTooLong", "",
                      [](const fs::path& f) {
                        // The old content is kept and one zero byte added, so the two files differ
                        // in length alone. std::string(1, '\0') is needed because a "\0" literal
                        // would append nothing.
                        qit::e2e::write_file(
                            f / "reference_output.bin",
                            qit::e2e::read_file(f / "reference_output.bin") + std::string(1, '\0'));
                      },
                      [](const std::string& d) { EXPECT_EQ(d, "infer diff"); }},
        InferDiffCase{
            "TwoNetworkGroups", "",
            [](const fs::path& f) {
              change_network(f, [](json& n) {
                // The group is copied before push_back, which may move the array's elements, and
                // renamed so that the two groups differ in name.
                json second = n["network_groups"][0];
                second["name"] = "second";
                n["network_groups"].push_back(second);
              });
            },
            [](const std::string& d) { EXPECT_EQ(d, "Failed to configure network group"); }},
        InferDiffCase{"SeventeenOutputStreams", "",
                      [](const fs::path& f) {
                        change_network(f, [](json& n) {
                          json& outputs = n["network_groups"][0]["outputs"];
                          // Adds 16 copies, i = 2 to 17, to the one output there is, which makes
                          // 17: one more than the limit of 16 in the message.
                          for (int i = 2; i <= 17; ++i) {
                            json extra = outputs[0];
                            extra["name"] = "out" + std::to_string(i);
                            outputs.push_back(extra);
                          }
                        });
                      },
                      [](const std::string& d) {
                        EXPECT_EQ(d,
                                  "Network has 1 input and 17 output streams, more than the 16 "
                                  "per direction this test supports");
                      }},
        InferDiffCase{
            "ConfigureFails", R"({"configure_fails": true})", nullptr,
            [](const std::string& d) { EXPECT_EQ(d, "Failed to configure network group"); }},
        InferDiffCase{"ActivateFails", R"({"activate_fails": true})", nullptr,
                      [](const std::string& d) { EXPECT_EQ(d, "Failed activated network group"); }},
        InferDiffCase{"WriteFails", R"({"write_fails": true})", nullptr,
                      [](const std::string& d) {
                        // Only the start is fixed here, while the read failure below is compared
                        // as a whole.
                        EXPECT_THAT(d, StartsWith("failed to write data to chip"));
                      }},
        InferDiffCase{"ReadFails", R"({"read_fails": true})", nullptr,
                      [](const std::string& d) { EXPECT_EQ(d, "failed to read data from chip"); }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
