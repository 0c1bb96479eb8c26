// The JSON objects of the over-current and thermal theta estimation records.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reports/json_summary.h"
#include "testers/over_current_tester.h"
#include "testers/thermal_tester.h"
#include "tests/support/summary_test_fixture.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;

// Writes a single record through the public entry point and returns the parsed "Tests" array.
// Comparing the whole array, rather than its first element, also checks that one record makes
// exactly one element.
class RecordObjects : public SummaryTest {
 protected:
  // The "Tests" array of the summary written for `record`.
  json tests_of(std::shared_ptr<TestDetails> record) {
    // Everything but the record keeps its default, so the general part plays no role in these
    // tests.
    Result result;
    result.tests = {std::move(record)};
    create_json_summary(result);
    return json::parse(read_file(json_summary))["Integration Tool"]["Tests"];
  }
};

TEST_F(RecordObjects, OverCurrentRecordListsItsNetworksRounded) {
  auto record = std::make_shared<OverCurrentTestResult>();
  record->device_id = "0000:01:00.0";
  record->pass_fail = "Pass";
  record->test_type = SUMMARY_TEST_OC;
  record->error_description = "Test completed as Over Current event occured";
  // The values are positional: network, temperature, current, power, pass flag, exit event. Three
  // different measurements make a swapped field visible. The power of 4.0749 gives 407.49 and is
  // written as 4.07, since only the third decimal decides and earlier digits do not carry. The
  // second network checks that zero measurements are written as numbers and not left out.
  record->network_results = {{"67.qnf", 55.456f, 1.2345f, 4.0749f, true, "Success"},
                             {"77.qnf", 0, 0, 0, true, "Over Current"}};

  // "Fail description" was never set and must still appear as an empty string. The pass flag stays
  // a boolean, unlike the record's own "Pass / Fail" text.
  EXPECT_EQ(tests_of(record), json::parse(R"([{"Over Current Test": {
    "Device ID": "0000:01:00.0", "Error description":
    "Test completed as Over Current event occured", "Fail description": "", "Pass / Fail": "Pass",
    "Results": [
      {"Exit Event": "Success", "Pass NN": true, "Tested NN": "67.qnf",
       "measured Tj [C]": 55.46, "measured current [A]": 1.23, "measured power [W]": 4.07},
      {"Exit Event": "Over Current", "Pass NN": true, "Tested NN": "77.qnf",
       "measured Tj [C]": 0.0, "measured current [A]": 0.0, "measured power [W]": 0.0}]}}])"));
}

TEST_F(RecordObjects, ThermalRecordWritesFitPointsAndTablesButNoParameters) {
  auto record = std::make_shared<ThermalTestResults>();
  record->device_id = "0000:02:00.0";
  record->pass_fail = "Pass";
  record->test_type = SUMMARY_TEST_THERMAL;
  // The order is theta, ambient temperature, R_2. The last one, 0.99991, gives 99.991 and rounds
  // to 1.0.
  record->linear_regression_params = {5.004f, 39.996f, 0.99991f};
  record->estimated_thermal_resistance = 5.004f;
  record->estimated_ambient_temperature = 39.996f;
  // A parameter is set on purpose: "Test Parameters" must be null even so.
  record->test_parameters.max_power = 3.0f;
  record->tj_points = {50.123f, 60.0f};
  record->power_points = {2.0f, 4.0f};
  // Durations are whole seconds and are expected back as integers, in the same order as the
  // temperatures, powers and networks around them.
  record->inference_durations = {61, 75};
  record->tested_networks = {"1.qnf", "28.qnf"};
  // The first list belongs to throttling enabled, the second to throttling disabled and the third
  // holds the powers. The sorted output shows the disabled table first, so the expected lists
  // appear in the opposite order: 114.996 becomes 115.0 there, and 104.996 becomes 105.0 below it.
  record->temperature_data = {{104.996f, 99.992f}, {114.996f, 109.992f}, {1, 2}};

  EXPECT_EQ(tests_of(record), json::parse(R"([{"Temperature Theta Estimation Test": {
    "Device ID": "0000:02:00.0",
    "Estimated ambient temperature [C]": 40.0,
    "Estimated thermal resistance [C/W]": 5.0,
    "Fail description": "",
    "Linear Regression params": {"R_2": [1.0], "ambient_temp": [40.0], "theta": [5.0]},
    "Pass / Fail": "Pass",
    "Test Parameters": null,
    "Thermal Stabilization Points": {"Inference Duration [s]": [61, 75],
      "Measured Tj [C]": [50.12, 60.0], "Measured power [W]": [2.0, 4.0],
      "Tested NN": ["1.qnf", "28.qnf"]},
    "temperature data": {
      "Max Ta can be reached before exceeding the temperature AMR - temperature throttling disabled": [115.0, 109.99],
      "Max Ta can be reached before performance degradation - temperature throttling enabled": [105.0, 99.99],
      "NN power [W]": [1, 2]}}}])"));
}

}  // namespace
