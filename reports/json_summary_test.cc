/*
 * Checks the JSON summary by writing it and reading the file back, and checks format by calling it
 * directly. The whole-document tests compare the text exactly, which fixes the indentation, key
 * order, number forms and final newline. The record tests go through written_element, which parses
 * the file, so there only keys and values count and the expected text may be laid out freely. The
 * rounding rules are tables of named cases, one for double and one for float, because the two
 * overloads form their products in different precision.
 */
#include "reports/json_summary.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testers/infer_diff_tester.h"
#include "testers/pcie_configuration_tester.h"
#include "testers/pcie_throughput_tester.h"
#include "testers/performance_tester.h"
#include "testers/stress_tester.h"
#include "tests/support/summary_test_fixture.h"
#include "tests/support/test_keys.h"

namespace {

// A failed configuration record: four lanes were expected and two detected, while the generation
// matches. The differing lane numbers make a swap of detected and expected values visible in the
// output, which the two equal generations could not do.
std::shared_ptr<PcieConfigurationTestResults> x2_link_record() {
  auto record = std::make_shared<PcieConfigurationTestResults>();
  record->device_id = "0000:01:00.0";
  record->fail_description =
      "expected (left) values do not match actual (right) values. Width: 4:2, generation: 3:3";
  record->pass_fail = "Fail";
  record->test_type = SUMMARY_TEST_PCIE_CONFIG;
  record->detected_generation = 3;
  record->detected_lanes = 2;
  // The values are positional: after the device come the expected generation, 3, and the expected
  // lanes, 4.
  record->test_parameters = {"0000:01:00.0", 3, 4};
  return record;
}

// The record is a plain TestDetails whose type matches no catalogue row. It must come out as null
// without being cast, so its lack of a concrete class does no harm.
std::shared_ptr<TestDetails> record_of_unknown_kind() {
  auto record = std::make_shared<TestDetails>();
  record->device_id = "0000:02:00.0";
  record->pass_fail = "Pass";
  record->test_type = "Some Later Test";
  return record;
}

// One result that passes through most of the general part: a module, two summary lines, a comment
// with quotes and non-ASCII letters, a known record and an unknown one.
Result small_result() {
  Result result;
  result.generic_info.date_of_execution = "05-03-2024 14-07-09";
  result.generic_info.tested_modules = {{"0000:01:00.0", "QV100 M.2 module", "QV1A2B3C"}};
  // The durations cover two number forms: 12.0f has to keep its ".0", and 45.675f, which is held
  // slightly below the half, has to become 45.68.
  result.generic_info.tests_summary = {
      {"0000:01:00.0", "Fail", 12.0f, "PCIe Configuration"},
      {"0000:02:00.0", "Pass", 45.675f, "Some Later"},
  };
  result.generic_info.user_configuration_comment = "Rack 4 \"east\" – Größe";
  result.generic_info.version_tool = "0.9-customer";
  result.generic_info.continue_to_next_test_upon_failure = true;
  // The records stand in the same order as the summary lines above, and the expected document
  // relies on that order.
  result.tests = {x2_link_record(), record_of_unknown_kind()};
  return result;
}

// The exact expected text, with two-space indentation. Keys sort by byte value, so upper case
// comes before lower case and "continue_to_next_test_upon_failure" ends up last in its object. The
// line break before the closing delimiter is the newline added after the dump.
constexpr const char* kSmallResultDocument = R"({
  "Integration Tool": {
    "Generic info": {
      "Date of execution": "05-03-2024 14-07-09",
      "Tested modules": [
        {
          "PCIe location": "0000:01:00.0",
          "Product name": "QV100 M.2 module",
          "Serial number": "QV1A2B3C"
        }
      ],
      "Tests summary": [
        {
          "PCIe location": "0000:01:00.0",
          "Pass / Fail": "Fail",
          "Test duration [s]": 12.0,
          "Test name": "PCIe Configuration"
        },
        {
          "PCIe location": "0000:02:00.0",
          "Pass / Fail": "Pass",
          "Test duration [s]": 45.68,
          "Test name": "Some Later"
        }
      ],
      "User configuration comment": "Rack 4 \"east\" – Größe",
      "Version tool": "0.9-customer",
      "continue_to_next_test_upon_failure": true
    },
    "Tests": [
      {
        "PCIe Configuration Test": {
          "Detected PCIe configuration": {
            "#Lanes": [
              2
            ],
            "Generation": [
              3
            ]
          },
          "Device ID": "0000:01:00.0",
          "Fail description": "expected (left) values do not match actual (right) values. Width: 4:2, generation: 3:3",
          "Pass / Fail": "Fail",
          "Test Parameters": {
            "expected pcie generation": [
              3
            ],
            "expected pcie lanes number": [
              4
            ]
          }
        }
      },
      null
    ]
  }
}
)";

// A default Result still writes every general key. The empty lists must show as [] and not as
// null.
constexpr const char* kEmptyRunDocument = R"({
  "Integration Tool": {
    "Generic info": {
      "Date of execution": "",
      "Tested modules": [],
      "Tests summary": [],
      "User configuration comment": "",
      "Version tool": "",
      "continue_to_next_test_upon_failure": false
    },
    "Tests": []
  }
}
)";

using JsonSummary = SummaryTest;

TEST_F(JsonSummary, WritesTheWholeResultWithSortedKeysAndSummaryNumberForms) {
  create_json_summary(small_result());
  EXPECT_EQ(read_file(json_summary), kSmallResultDocument);
  // The log is compared as a whole, so any further message during a successful write would fail
  // this test.
  EXPECT_EQ(logged(), "trace creating JSON summary\n");
}

TEST_F(JsonSummary, EmptyRunWritesEmptyArrays) {
  create_json_summary(Result{});
  EXPECT_EQ(read_file(json_summary), kEmptyRunDocument);
}

TEST_F(JsonSummary, SecondCallReplacesTheWholeFile) {
  create_json_summary(small_result());
  // The second document is much shorter than the first, so text left over from the first would
  // show up in the comparison.
  create_json_summary(Result{});
  EXPECT_EQ(read_file(json_summary), kEmptyRunDocument);
}

TEST_F(JsonSummary, SummaryThatCannotBeWrittenIsAnErrorThatNamesItAndItsReason) {
  // A directory that already has the summary's name makes the write fail without any change to
  // permissions.
  std::filesystem::create_directory(json_summary);
  try {
    create_json_summary(small_result());
    // Without this line the test would pass when no exception is raised at all.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Can't write summary.json: Is a directory");
  }
  // The failed attempt must leave what stood under that name in place.
  EXPECT_TRUE(std::filesystem::is_directory(json_summary));
}

TEST_F(JsonSummary, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  Result result;
  // The byte is added as a separate char because a hex escape takes as many hex digits as follow:
  // inside one literal, the "d" of "dule" would become part of it. The byte 0xE9 announces a
  // three-byte UTF-8 sequence, which "d" cannot continue.
  const std::string latin1_name = std::string("M") + '\xe9' + "dule";
  result.generic_info.tested_modules = {{"0000:01:00.0", latin1_name, "S1"}};
  create_json_summary(result);
  EXPECT_THAT(read_file(json_summary), ::testing::HasSubstr("\"Product name\": \"M\uFFFDdule\""));
}

TEST_F(JsonSummary, RecordWhoseClassDoesNotMatchItsKindIsAnError) {
  Result result;
  // The type names a known test, but the object is only the base class. The lookup therefore
  // succeeds and the failure comes from the cast, unlike for a record of unknown type, which is
  // written as null.
  auto record = std::make_shared<TestDetails>();
  record->test_type = SUMMARY_TEST_PCIE_CONFIG;
  result.tests = {record};
  EXPECT_THROW(create_json_summary(result), std::bad_cast);
}

// The element a record is written as in "Tests".
nlohmann::json written_element(std::shared_ptr<TestDetails> record) {
  // The result holds this one record, so its element is at index 0. The summary file is replaced
  // on each call, which lets a test change its record and call again.
  Result result;
  result.tests = {std::move(record)};
  create_json_summary(result);
  std::ifstream file(json_summary);
  return nlohmann::json::parse(file)["Integration Tool"]["Tests"][0];
}

TEST_F(JsonSummary, ThroughputRecordRoundsRatesAndKeepsTheThresholdRaw) {
  auto record = std::make_shared<PcieThroughputTestResults>();
  record->device_id = "0000:01:00.0";
  record->pass_fail = "Fail";
  record->fail_description = "send rate is too low: 15.000000 < 20.000000";
  record->test_type = SUMMARY_TEST_PCIE_THROUGHPUT;
  // The values are positional: send, recv, network. The two directions use different file names
  // and mirrored sizes, so mixing up directions or rates would show. 19.876 becomes 19.88, 0.0777
  // becomes 0.08 and 21.004 becomes 21.0.
  record->host_to_device = {19.876f, 0.0777f, "down.qnf"};
  record->device_to_host = {0.0777f, 21.004f, "up.qnf"};
  // 0.3 has no exact float form. The long number expected below is that float widened to double,
  // which proves that the threshold was not rounded.
  record->threshold = 0.3f;
  EXPECT_EQ(written_element(record), nlohmann::json::parse(R"({"PCIe throughput test": {
      "Device -> Host": {"network": "up.qnf", "recv": 21.0, "send": 0.08},
      "Device ID": "0000:01:00.0",
      "Fail description": "send rate is too low: 15.000000 < 20.000000",
      "Host -> Device": {"network": "down.qnf", "recv": 0.08, "send": 19.88},
      "Pass / Fail": "Fail",
      "Threshold": 0.30000001192092896}})"));
}

TEST_F(JsonSummary, PerformanceRecordWritesItsRunsAndPlainLinkNumbers) {
  auto record = std::make_shared<PerformanceTestResult>();
  record->device_id = "0000:02:00.0";
  record->pass_fail = "Fail";
  record->test_type = SUMMARY_TEST_PERFORMANCE;
  record->detected_generation = 3;
  record->detected_lanes = 4;
  // Only a judged run carries its judgement.
  record->networks = {{"basic_model", qit::InferMode::hw_only, 1327, 1320, true, ""},
                      {"heavy_load", qit::InferMode::streaming, -1, 0, false, ""},
                      {"heavy_load", qit::InferMode::hw_only, 31, 20, false,
                       "measured 20 FPS is below 0.9 x reference 31 FPS (heavy_load, hw_only)"}};
  EXPECT_EQ(written_element(record), nlohmann::json::parse(R"json({"Performance Test": {
      "Detected PCIe configuration": {"#Lanes": 4, "Generation": 3},
      "Device ID": "0000:02:00.0",
      "Fail description": "",
      "Pass / Fail": "Fail",
      "Results": [
        {"Infer Mode": "hw_only", "Measured FPS": 1320, "Reference0 FPS": 1327,
         "Status": "passed", "Tested NN": "basic_model"},
        {"Infer Mode": "streaming", "Measured FPS": 0, "Reference0 FPS": -1,
         "Status": "failed", "Tested NN": "heavy_load"},
        {"Infer Mode": "hw_only", "Measured FPS": 20, "Reference0 FPS": 31,
         "Status": "failed", "Tested NN": "heavy_load",
         "Judgement": "measured 20 FPS is below 0.9 x reference 31 FPS (heavy_load, hw_only)"}]}})json"));
}

TEST_F(JsonSummary, ThermalStressObject) {
  auto record = std::make_shared<StressTestResult>();
  record->device_id = "0000:01:00.0";
  record->fail_description = "Inference failed due to overcurrent error";
  record->pass_fail = "Fail";
  record->test_type = SUMMARY_TEST_STRESS;
  // The last value is the duration in seconds: 86400 / 60 gives the 1440 expected below.
  record->test_parameters = {"0000:01:00.0", "/nets/57.qnf", 300, false, 86400};
  record->average_temperature_measurements = {45.675f, 50.0f};
  record->fps = 299.456;
  record->expected_temperature_inf = 0.3f;
  // This field has no key in the expected object, so the comparison also shows that it is not
  // written.
  record->run_seconds = 600;
  const auto element = written_element(record);
  // The comparison is of whole objects, so an extra key fails it just as a missing one does. The
  // measured values are rounded, while expected_temperature_inf keeps the raw float.
  EXPECT_EQ(element, nlohmann::json::parse(R"({"Thermal Stress Test": {
      "Device ID": "0000:01:00.0",
      "Fail description": "Inference failed due to overcurrent error",
      "Pass / Fail": "Fail",
      "Test Parameters": {"duration": 1440, "expected_fps": 300, "tested_qnf": "/nets/57.qnf",
                          "tinf_prediction_run": false},
      "average temperature measurements": [45.68, 50.0],
      "fps": 299.46,
      "tinf parameters results": {"expected_temperature_inf": 0.30000001192092896,
                                  "optimal_temperature_charge": 0.0,
                                  "optimal_time_constant": 0.0, "output_msg": ""}}})"));

  record->test_parameters.duration = 3600;
  EXPECT_EQ(written_element(record)["Thermal Stress Test"]["Test Parameters"]["duration"], 60);
}

TEST_F(JsonSummary, InferenceDifferenceObjectIsKeyedByTheTestKey) {
  auto record = std::make_shared<InferDiffTestResults>();
  record->device_id = "0000:02:00.0";
  record->pass_fail = "Pass";
  // The type is given here in another spelling than the key expected below, which shows that the
  // key is taken from the catalogue.
  record->test_type = "inference_difference_test";
  record->input = "/d/input.bin";
  record->network = "/d/resnet_v1_50.qnf";
  record->reference_output = "/d/reference_output.bin";
  EXPECT_EQ(written_element(record), nlohmann::json::parse(R"({"Inference Difference test": {
      "Device ID": "0000:02:00.0", "Fail description": "", "Pass / Fail": "Pass",
      "Input": "/d/input.bin", "Network": "/d/resnet_v1_50.qnf",
      "Reference Output": "/d/reference_output.bin"}})"));
}

struct RoundingCase {
  const char* name;
  double value;
  double written;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const RoundingCase& row, std::ostream* out) {
  *out << row.name;
}

class FormatDouble : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(FormatDouble, RoundsHalfAwayFromZeroToTwoDecimals) {
  const double rounded = format(GetParam().value);
  EXPECT_EQ(rounded, GetParam().written);
  // Zero and negative zero compare equal, so the line above cannot catch a "-0.0" in the output.
  // The sign bit can.
  EXPECT_EQ(std::signbit(rounded), std::signbit(GetParam().written)) << "sign of " << rounded;
}

// The two cases beyond int32 have a hundredfold near 3000000012, above the limit of 2147483647, so
// all their decimals stay. The names become part of the test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDouble,
    ::testing::Values(RoundingCase{"up", 1.006, 1.01}, RoundingCase{"negative", -1.006, -1.01},
                      RoundingCase{"small", 0.004, 0.0},
                      RoundingCase{"small_negative_has_no_minus_sign", -0.004, 0.0},
                      RoundingCase{"whole", 12, 12.0}, RoundingCase{"down", 3.14159, 3.14},
                      RoundingCase{"hundredfold_beyond_int32_kept", 3e7 + 0.123, 3e7 + 0.123},
                      RoundingCase{"negative_beyond_int32_kept", -3e7 - 0.123, -3e7 - 0.123}),
    [](const auto& row) { return std::string(row.param.name); });

struct FloatRoundingCase {
  const char* name;
  float value;
  double written;
};

void PrintTo(const FloatRoundingCase& row, std::ostream* out) {
  *out << row.name;
}

class FormatFloat : public ::testing::TestWithParam<FloatRoundingCase> {};

TEST_P(FormatFloat, FormsTheHundredfoldInSinglePrecision) {
  // The argument must stay a float: widening it first would select the double overload, and
  // 45.675f would then give 45.67.
  EXPECT_EQ(format(GetParam().value), GetParam().written);
}

// For 3e8f the hundredfold is 3e10, which int32 cannot hold, so the value comes back unrounded.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFloat,
    ::testing::Values(FloatRoundingCase{"held_below_half_still_rounds_up", 45.675f, 45.68},
                      FloatRoundingCase{"up", 1.006f, 1.01},
                      FloatRoundingCase{"negative", -1.006f, -1.01},
                      FloatRoundingCase{"small_negative", -0.004f, 0.0},
                      FloatRoundingCase{"whole", 12.0f, 12.0},
                      FloatRoundingCase{"hundredfold_beyond_int32_kept", 3e8f, 3e8}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Format, NotANumberStaysNotANumber) {
  // NaN is not equal to itself, so this needs isnan and cannot be a row of the tables above.
  EXPECT_TRUE(std::isnan(format(std::nan(""))));
}

TEST(Format, RoundsEveryElementOfAList) {
  // The list uses the float overload for each element: 45.675f rounds up and -0.004f becomes zero.
  // The order is kept, and an empty list stays empty.
  EXPECT_THAT(format(std::vector<float>{45.675f, -0.004f, 7.0f}),
              ::testing::ElementsAre(45.68, 0.0, 7.0));
  EXPECT_TRUE(format(std::vector<float>{}).empty());
}

}  // namespace
