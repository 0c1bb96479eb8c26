/*
 * Runs the tester against simulated hosts and checks the records and the overall verdict it
 * yields. Each case opens a scoped session first and then calls the fixture's run, which builds a
 * tester, stores the outcome in result_ and passed_, and returns the typed records. The session
 * must stay open during that call, because it supplies the devices the tester reads. The cases
 * cover matching links, mismatches in width or generation, speeds without a generation, and the
 * choice among per-device parameters.
 */
#include "testers/pcie_configuration_tester.h"

#include <gtest/gtest.h>

#include "app/logger.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/tester_records.h"

namespace {

constexpr double kTimeScale = 100;

// One module at 0000:01:00.0 with the given link.
std::string host_with_link(const std::string& speed, int width) {
  // The text is spliced into raw JSON, so `speed` must not need escaping; the final brackets close
  // the link, the device, the list and the root object.
  return R"({"devices": [{"location": "0000:01:00.0", "arch": "QV100", "link": {"speed": ")" +
         speed + R"(", "width": )" + std::to_string(width) + "}}]}";
}

// Generation comes before lanes, and both are plain unsigned numbers, so swapped arguments would
// still compile.
PcieConfigParams params(const std::string& location, unsigned generation, unsigned lanes) {
  return PcieConfigParams{location, generation, lanes};
}

class PcieConfigurationTest : public ::testing::Test {
 protected:
  // Runs the test with `parameters` and returns its records, in device order.
  std::vector<std::shared_ptr<PcieConfigurationTestResults>> run(
      const qit::TestConfig<PcieConfigParams>& parameters) {
    // No ids are given, and the tests below still expect a record for each module in the session.
    PcieConfigurationTester tester({}, parameters, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    return qit::testing::records_as<PcieConfigurationTestResults>(result_);
  }

  qit::testing::LogCapture log_;
  // Expects generation 3 with 4 lanes everywhere, as the list of per-device records is empty.
  qit::TestConfig<PcieConfigParams> defaults_{params("", 3, 4), {}};
  Result result_;
  bool passed_ = false;
};

TEST_F(PcieConfigurationTest, HealthyModulesPassWithTheDefaults) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto records = run(defaults_);
  EXPECT_TRUE(passed_);
  // An assertion rather than an expectation, so a short list ends the test before records[1] is
  // read.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->device_id, "0000:01:00.0");
  EXPECT_EQ(records[1]->device_id, "0000:02:00.0");
  for (const auto& record : records) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pass_fail, "Pass");
    EXPECT_EQ(record->fail_description, "");
    EXPECT_EQ(record->test_type, "PCIe Configuration Test");
    EXPECT_EQ(record->detected_generation, 3);
    EXPECT_EQ(record->detected_lanes, 4);
    EXPECT_EQ(record->test_parameters.expected_pcie_generation, 3u);
    EXPECT_EQ(record->test_parameters.expected_pcie_lanes_number, 4u);
  }
  // The summary carries the display name, while the record's test_type above has the longer text.
  EXPECT_EQ(result_.generic_info.tests_summary[0].test_name, "PCIe Configuration");
}

struct LinkCase {
  const char* name;
  const char* speed;
  int width;
  int generation;
  // Empty for a link that should pass; the expected verdicts are derived from this.
  const char* fail_description;
};

class PcieLink : public PcieConfigurationTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PcieLink, ComparesGenerationAndWidthWithTheExpectedOnes) {
  quarvelsim::testing::ScopedSession session(host_with_link(GetParam().speed, GetParam().width),
                                             kTimeScale);
  const auto records = run(defaults_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->detected_generation, GetParam().generation);
  EXPECT_EQ(records[0]->detected_lanes, GetParam().width);
  const std::string description = GetParam().fail_description;
  EXPECT_EQ(records[0]->fail_description, description);
  EXPECT_EQ(records[0]->pass_fail, description.empty() ? "Pass" : "Fail");
  // One module is present, so the overall verdict equals that of its record.
  EXPECT_EQ(passed_, description.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, PcieLink,
    ::testing::Values(
        LinkCase{"Gen3x4", "8.0 GT/s PCIe", 4, 3, ""},
        LinkCase{"Gen3x2", "8.0 GT/s PCIe", 2, 3,
                 "expected (left) values do not match actual (right) values. Width: 4:2, "
                 "generation: 3:3"},
        // Wider than expected is no match either.
        LinkCase{"Gen3x8", "8.0 GT/s PCIe", 8, 3,
                 "expected (left) values do not match actual (right) values. Width: 4:8, "
                 "generation: 3:3"},
        LinkCase{"Gen1x4", "2.5 GT/s PCIe", 4, 1,
                 "expected (left) values do not match actual (right) values. Width: 4:4, "
                 "generation: 3:1"},
        LinkCase{"Gen2x1", "5.0 GT/s PCIe", 1, 2,
                 "expected (left) values do not match actual (right) values. Width: 4:1, "
                 "generation: 3:2"},
        // The generation 0 of a link faster than the table shows the speed read.
        LinkCase{"SpeedOutsideTheTable", "16.0 GT/s PCIe", 4, 0,
                 "expected (left) values do not match actual (right) values. Width: 4:4, "
                 "generation: 3:0 (16.0 GT/s, not in the table)"},
        LinkCase{"OlderKernelsSpeedText", "16 GT/s", 2, 0,
                 "expected (left) values do not match actual (right) values. Width: 4:2, "
                 "generation: 3:0 (16.0 GT/s, not in the table)"},
        LinkCase{"NoSpeedRead", "unknown", 4, 0,
                 "expected (left) values do not match actual (right) values. Width: 4:4, "
                 "generation: 3:0 (0.0 GT/s, not in the table)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PcieConfigurationTest, FirstRecordNamingTheDeviceIsUsed) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [
      {"location": "0000:01:00.0", "arch": "QV100"},
      {"location": "0000:02:00.0", "arch": "QV100", "link": {"speed": "8.0 GT/s PCIe", "width": 2}}]})",
                                             kTimeScale);
  qit::TestConfig<PcieConfigParams> parameters = defaults_;
  // Both records name the second module, the first of them without the PCI domain. Its link has
  // width 2, so it passes only under the first record; the second would expect 4 lanes and fail
  // it.
  parameters.device_params = {params("02:00.0", 3, 2), params("0000:02:00.0", 3, 4)};
  const auto records = run(parameters);
  ASSERT_EQ(records.size(), 2u);
  // No record names the first module, so it gets the defaults with their empty location.
  EXPECT_EQ(records[0]->test_parameters.selected_pcie_id, "");
  EXPECT_EQ(records[1]->pass_fail, "Pass");
  EXPECT_EQ(records[1]->test_parameters.selected_pcie_id, "02:00.0");
  EXPECT_EQ(records[1]->test_parameters.expected_pcie_lanes_number, 2u);
  EXPECT_TRUE(passed_);
}

}  // namespace
