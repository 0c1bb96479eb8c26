// Whole runs of the installed tool with the PCIe link health test watching the throughput and
// stress tests on a simulated host of two modules: a healthy host, each link fault of the
// simulator on one module, and a host whose kernel publishes no error counters.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using qit::e2e::Outcome;
using qit::e2e::records_of;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The throughput test's timing holds at this scale (see sim/README.md, Safe time scales); the
// one-minute stress run takes three seconds.
constexpr double kTimeScale = 20;
const std::string kFaulty = "0000:01:00.0";
const std::string kHealthy = "0000:02:00.0";
const std::string kLinkHealth = "PCIe Link Health";
const std::string kThroughputUp = "loopback128_128_512_2ch_upscale_x256_no_seq.qnf";
const std::string kThroughputDown = "loopback128_128_512_2ch_downscale_x256_no_seq.qnf";

// Link health watching `tests`; a stress run among them lasts one minute.
json watching_config(std::vector<std::string> tests) {
  tests.push_back(TEST_LINK_HEALTH);
  json config = qit::e2e::config_selecting(tests);
  config["general_configuration"]["continue_to_next_test_upon_failure"] = true;
  config["thermal_stress_test_parameters"] =
      json::array({{{"selected_pcie_id", {"all"}},
                    {"parameters", {{"tinf_prediction_run", false}, {"duration", 1}}}}});
  return config;
}

std::string host_with_faults(const json& faults) {
  return json{{"devices", {{{"location", kFaulty}, {"faults", faults}}, {{"location", kHealthy}}}}}
      .dump();
}

class LinkHealthRun : public ::testing::Test {
 protected:
  Outcome run(const json& config, const std::string& platform) {
    return qit::e2e::run_config(dir_.path(), config, platform, kTimeScale);
  }
  json summary() { return qit::e2e::read_summary(dir_.path()); }
  // The link health records, one per module, in module order.
  std::vector<json> link_records() {
    auto records = records_of(summary(), kLinkHealth);
    EXPECT_EQ(records.size(), 2u);
    return records;
  }

  qit::e2e::TempDir dir_;
};

void expect_counts(const json& counts, int correctable, int nonfatal, int fatal) {
  EXPECT_EQ(counts, (json{{"correctable", correctable}, {"non-fatal", nonfatal}, {"fatal", fatal}}))
      << counts;
}

TEST_F(LinkHealthRun, AHealthyHostPassesWithEveryCountZero) {
  const auto outcome = run(watching_config({TEST_PCIE_THROUGHPUT, TEST_STRESS}), "");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = link_records();
  ASSERT_EQ(records.size(), 2u);
  const std::string ports[] = {"0000:00:01.0", "0000:00:02.0"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& record = records[i];
    SCOPED_TRACE(record.dump(2));
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    EXPECT_EQ(record["Error counters"], "available");
    EXPECT_EQ(record["Port"], ports[i]);
    EXPECT_EQ(record["Test Parameters"]["max_correctable_per_minute"], 1.0);
    ASSERT_EQ(record["Tests"].size(), 2u);
    EXPECT_EQ(record["Tests"][0]["Test name"], "PCIe Throughput Test");
    EXPECT_EQ(record["Tests"][1]["Test name"], "Thermal Stress Test");
    // The stress run is a minute of load.
    EXPECT_GE(record["Tests"][1]["Minutes of load"].get<double>(), 1.0);
    for (const auto& test : record["Tests"]) {
      expect_counts(test["Module errors"], 0, 0, 0);
      expect_counts(test["Port errors"], 0, 0, 0);
      EXPECT_EQ(test["Link before"], (json{{"speed", "8.0 GT/s PCIe"}, {"width", 4}}));
      EXPECT_EQ(test["Link after"], test["Link before"]);
    }
  }
  // Its lines come after every other test's, like every test's in the summary lines and JUnit.
  const auto lines = summary()["Integration Tool"]["Generic info"]["Tests summary"];
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4]["Test name"], kLinkHealth);
  EXPECT_EQ(lines[5]["PCIe location"], kHealthy);
  EXPECT_EQ(lines[5]["Pass / Fail"], "Pass");
  const std::string junit = qit::e2e::read_file(dir_.path() / "summary.junit.xml");
  EXPECT_THAT(junit, HasSubstr("<testsuite name=\"PCIe Link Health\" tests=\"2\" failures=\"0\""));
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Link Health passed\n"));
  // Nothing counted: no line per module.
  EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("PCIe Link Health during")));
}

struct FaultCase {
  const char* name;
  json faults;
  std::string failure;  // in the faulty module's fail description
  std::string console;  // the start of its console line
};

void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.name;
}

class LinkFault : public LinkHealthRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LinkFault, FailsOnlyItsModuleNamingTheTestDuringWhichItHappened) {
  const auto& row = GetParam();
  const auto outcome =
      run(watching_config({TEST_PCIE_THROUGHPUT, TEST_STRESS}), host_with_faults(row.faults));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = link_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["Device ID"], kFaulty);
  EXPECT_EQ(records[0]["Pass / Fail"], "Fail");
  EXPECT_THAT(records[0]["Fail description"].get<std::string>(), HasSubstr(row.failure))
      << records[0].dump(2);
  // One finding only: nothing else was counted, in no other test.
  EXPECT_THAT(records[0]["Fail description"].get<std::string>(), ::testing::Not(HasSubstr("; ")));
  EXPECT_EQ(records[1]["Device ID"], kHealthy);
  EXPECT_EQ(records[1]["Pass / Fail"], "Pass") << records[1].dump(2);
  EXPECT_EQ(records[1]["Fail description"], "");
  EXPECT_THAT(outcome.out,
              HasSubstr("[" + kFaulty + "] PCIe Link Health during the " + row.console));
  EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("[" + kHealthy + "] PCIe Link Health during")));
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Link Health failed\n"));
}

json on_network(const char* key, double value, const std::string& network) {
  return {{key, value}, {"network", network}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkFault,
    ::testing::Values(
        FaultCase{"CorrectableAtTheModule",
                  {{"aer_correctable_per_min", on_network("per_min", 600, "57.qnf")}},
                  "correctable errors at 0000:01:00.0 during the Thermal Stress Test (",
                  "Thermal Stress Test: "},
        FaultCase{"CorrectableAtThePort",
                  {{"port_aer_correctable_per_min", on_network("per_min", 120, kThroughputDown)}},
                  "correctable errors at port 0000:00:01.0 during the PCIe Throughput Test (",
                  "PCIe Throughput Test: "},
        FaultCase{"NonFatalError",
                  {{"aer_nonfatal_after_s", on_network("after_s", 10, "57.qnf")}},
                  "1 non-fatal error at 0000:01:00.0 during the Thermal Stress Test",
                  "Thermal Stress Test: 1 non-fatal error at 0000:01:00.0"},
        FaultCase{"FatalError",
                  {{"aer_fatal_after_s", on_network("after_s", 1, kThroughputUp)}},
                  "1 fatal error at 0000:01:00.0 during the PCIe Throughput Test",
                  "PCIe Throughput Test: 1 fatal error at 0000:01:00.0"},
        FaultCase{
            "LinkRetrained",
            {{"link_retrains_after_s",
              {{"after_s", 20}, {"speed", "2.5 GT/s PCIe"}, {"width", 1}, {"network", "57.qnf"}}}},
            "link dropped from 8.0 GT/s x4 to 2.5 GT/s x1 during the Thermal Stress Test",
            "Thermal Stress Test: link 8.0 GT/s x4 -> 2.5 GT/s x1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The retrained link carries less: the throughput and performance tests see it too.
TEST_F(LinkHealthRun, ARetrainedLinkShowsInTheThroughputAndPerformanceFigures) {
  const auto outcome = run(
      watching_config({TEST_PCIE_THROUGHPUT, TEST_PERFORMANCE}),
      host_with_faults(
          {{"link_retrains_after_s", {{"after_s", 1}, {"speed", "2.5 GT/s PCIe"}, {"width", 1}}}}));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = link_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["Fail description"],
            "link dropped from 8.0 GT/s x4 to 2.5 GT/s x1 during the PCIe Throughput Test");
  EXPECT_EQ(records[1]["Pass / Fail"], "Pass");
  // From then on the link stays down: the performance test starts and ends on it.
  EXPECT_EQ(records[0]["Tests"][1]["Link before"],
            (json{{"speed", "2.5 GT/s PCIe"}, {"width", 1}}));

  const auto throughput = records_of(summary(), "PCIe throughput test");
  ASSERT_EQ(throughput.size(), 2u);
  // A Gen 1 x1 link carries at most 1.6 Gbit/s of payload, a Gen 3 x4 one about 25.
  EXPECT_LT(throughput[0]["Device -> Host"]["recv"].get<double>(), 2.0) << throughput[0];
  EXPECT_GT(throughput[1]["Device -> Host"]["recv"].get<double>(), 8.0) << throughput[1];

  const auto performance = records_of(summary(), "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  EXPECT_EQ(performance[0]["Detected PCIe configuration"]["#Lanes"], 1);
  EXPECT_EQ(performance[1]["Detected PCIe configuration"]["#Lanes"], 4);
  const double slow = performance[0]["Results"][0]["Measured FPS"].get<double>();
  const double fast = performance[1]["Results"][0]["Measured FPS"].get<double>();
  EXPECT_LT(slow, fast / 3) << performance[0] << performance[1];
}

// A kernel without error reporting publishes no aer_* files: the records pass, and say so.
TEST_F(LinkHealthRun, AHostWithoutErrorCountersGivesNotAvailable) {
  qit::e2e::write_file(dir_.path() / "input.json", watching_config({TEST_PCIE_THROUGHPUT}).dump(2));
  const auto outcome = qit::e2e::run_command(
      {qit::e2e::quarvelsim_path(), "--time-scale", "20", "--", "sh", "-c",
       "rm -f \"$QUARVELSIM_SESSION\"/pci/devices/*/aer_* && exec \"$0\" input.json",
       qit::e2e::tool_path()},
      dir_.path());
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = link_records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump(2));
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    EXPECT_EQ(record["Error counters"], "not available");
    ASSERT_EQ(record["Tests"].size(), 1u);
    EXPECT_EQ(record["Tests"][0]["Module errors"],
              (json{{"correctable", nullptr}, {"non-fatal", nullptr}, {"fatal", nullptr}}));
    // The link is still read.
    EXPECT_EQ(record["Tests"][0]["Link after"]["width"], 4);
  }
  EXPECT_THAT(outcome.out,
              HasSubstr("[0000:01:00.0] PCIe Link Health: error counters not available\n"));
  EXPECT_THAT(outcome.out,
              HasSubstr("[0000:02:00.0] PCIe Link Health: error counters not available\n"));
}

}  // namespace
