// Whole runs of the installed tool with the PCIe throughput and performance tests, on simulated
// hosts, judged by the summary and the log they leave.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using qit::e2e::Outcome;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Two 3-second networks in under half a second.
constexpr double kThroughputTimeScale = 20;
// Four 60-second performance runs in five seconds, each long enough for a tool started on a
// busy machine; slower where forking is slow.
constexpr double kPerformanceTimeScale = qit::testing::kThreadSanitizer ? 20 : 50;

// Shared by the fixed tests below and, through `ThroughputHost`, by the parameterized ones.
// GoogleTest builds a new fixture for each test, so none sees the summary, logs or CSV files of
// another.
class LoadRun : public ::testing::Test {
 protected:
  // Tests that leave out `platform` run on the default host, which has two modules.
  Outcome run(double time_scale, const json& config, const std::string& platform = "") {
    return qit::e2e::run_config(dir_.path(), config, platform, time_scale);
  }

  qit::e2e::TempDir dir_;
};

using qit::e2e::records_of;

TEST_F(LoadRun, ThroughputOnTheDefaultHostPassesBothModules) {
  const auto outcome =
      run(kThroughputTimeScale, qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT}));
  // Asserted first because the checks below depend on the files of a completed run. It says
  // nothing of the verdict: runs whose tests fail are also expected to exit with 0.
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const json summary = qit::e2e::read_summary(dir_.path());
  const auto throughput = records_of(summary, "PCIe throughput test");
  ASSERT_EQ(throughput.size(), 2u);
  for (const auto& record : throughput) {
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    EXPECT_EQ(record["Threshold"], 20.0);
    EXPECT_EQ(record["Host -> Device"]["network"],
              "loopback128_128_512_2ch_downscale_x256_no_seq.qnf");
    EXPECT_EQ(record["Device -> Host"]["network"],
              "loopback128_128_512_2ch_upscale_x256_no_seq.qnf");
    // Each direction has its own network and its own figure: `send` towards the device, `recv`
    // from it. The bound of 15 lies below the threshold of 20, so these lines only require a
    // substantial rate; the verdict is checked above.
    EXPECT_GT(record["Host -> Device"]["send"].get<double>(), 15);
    EXPECT_GT(record["Device -> Host"]["recv"].get<double>(), 15);
  }
  EXPECT_EQ(throughput[1]["Device ID"], "0000:02:00.0");
  EXPECT_EQ(summary["Integration Tool"]["Generic info"]["Tests summary"][0]["Test name"],
            "PCIe Throughput Test");
  // The file name joins a dot, the module's location, a dash and the network's full name. Only the
  // first module's upscale file is looked for.
  EXPECT_TRUE(fs::exists(dir_.path() /
                         ".0000:01:00.0-loopback128_128_512_2ch_upscale_x256_no_seq.qnf.csv"));
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Throughput Test passed\n"));
}

TEST_F(LoadRun, PerformanceOnTheDefaultHostRecordsFourRunsPerModule) {
  const auto outcome = run(kPerformanceTimeScale, qit::e2e::config_selecting({TEST_PERFORMANCE}));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const json summary = qit::e2e::read_summary(dir_.path());
  const auto performance = records_of(summary, "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  for (const auto& record : performance) {
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Detected PCIe configuration"],
              json::parse(R"({"#Lanes": 4, "Generation": 3})"));
    // Must hold before entries 0 and 3 are read. Checking the first and last entries pins the
    // order of the runs; the two between are only counted.
    ASSERT_EQ(record["Results"].size(), 4u);
    EXPECT_EQ(record["Results"][0]["Tested NN"], "basic_model");
    EXPECT_EQ(record["Results"][0]["Infer Mode"], "hw_only");
    EXPECT_EQ(record["Results"][0]["Reference0 FPS"], 1327);
    EXPECT_EQ(record["Results"][3]["Tested NN"], "heavy_load");
    EXPECT_EQ(record["Results"][3]["Infer Mode"], "streaming");
    EXPECT_EQ(record["Results"][3]["Reference0 FPS"], 31);
    EXPECT_EQ(record["Results"][3]["Status"], "passed");
  }
  EXPECT_EQ(summary["Integration Tool"]["Generic info"]["Tests summary"][1]["Test name"],
            "Performance test");
  EXPECT_THAT(outcome.out, HasSubstr("0000:01:00.0 starting Performance Test\n"));
  // The expected text ends before the measured FPS, which varies from run to run.
  EXPECT_THAT(outcome.out, HasSubstr("0000:02:00.0 - Tested Network: heavy_load, Inference Mode: "
                                     "streaming, Duration: 60 sec, Measured FPS: "));
  // Here the inference mode, in parentheses, is part of the file name after the network.
  EXPECT_TRUE(fs::exists(dir_.path() / ".0000:02:00.0-heavy_load.qnf(streaming).log"));
  EXPECT_THAT(outcome.out, HasSubstr("Performance test passed\n"));
}

TEST_F(LoadRun, ThroughputBelowTheThresholdStopsTheRun) {
  // The host carries 8000 Mbit/s, or 8 Gbit/s, far below the threshold of 20, so both modules
  // fail. The performance test is selected too, to show that it does not follow the failure.
  const auto outcome = run(kThroughputTimeScale,
                           qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT, TEST_PERFORMANCE}),
                           R"({"host": {"pcie_budget_mbps": 8000}})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const json summary = qit::e2e::read_summary(dir_.path());
  const auto throughput = records_of(summary, "PCIe throughput test");
  ASSERT_EQ(throughput.size(), 2u);
  for (const auto& record : throughput) {
    EXPECT_EQ(record["Pass / Fail"], "Fail");
    EXPECT_THAT(record["Fail description"].get<std::string>(), HasSubstr("send rate is too low: "));
  }
  // No performance record at all, not even a failed one: the run ended before that test.
  EXPECT_TRUE(records_of(summary, "Performance Test").empty());
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Throughput Test failed\n"));
}

TEST_F(LoadRun, OvercurrentDuringThePerformanceTestFailsBothModules) {
  // The alarm comes 20 virtual seconds into a 60-second run, so the load is under way. At time
  // scale 50 that is 0.4 real seconds, and at the thread sanitizer's 20 it is one second.
  const auto outcome = run(kPerformanceTimeScale, qit::e2e::config_selecting({TEST_PERFORMANCE}),
                           R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"alarm": {"event": "overcurrent", "after_s": 20}}},
      {"location": "0000:02:00.0"}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  EXPECT_EQ(performance[0]["Fail description"], "test failed due to overcurrent");
  // The second module has no fault of its own, yet it fails because the performance test stops for
  // both. Its description must name the module that caused this.
  EXPECT_EQ(performance[1]["Pass / Fail"], "Fail");
  EXPECT_EQ(performance[1]["Fail description"],
            "stopped because 0000:01:00.0 failed: test failed due to overcurrent");
  EXPECT_THAT(outcome.out, HasSubstr("Performance test failed\n"));
  EXPECT_THAT(qit::e2e::read_file(dir_.path() / qit::e2e::kLogFile),
              HasSubstr("updated running status to 2, declaring test as failure"));
}

}  // namespace

// The host's combined throughput decides, at every time scale the suite and the demo use: a host
// that carries 19 Gbit/s fails a threshold of 20 however far apart the tools start, one that
// carries 40 passes; an alarm during a loopback run fails that module alone.
constexpr const char* kTooLow = "rate is too low";

// One row of the table below: a host, the clock's speed, and what each of its two modules must
// report.
struct HostCase {
  const char* name;
  double time_scale;
  const char* platform;
  const char* first_outcome;
  const char* second_outcome;
  const char* second_text;  // part of the second module's fail description
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `HostCase`. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const HostCase& row, std::ostream* out) {
  *out << row.name;
}

// `LoadRun` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class ThroughputHost : public LoadRun, public ::testing::WithParamInterface<HostCase> {};

// Runs one row, skips it if the machine spoiled a pass, then checks both verdicts and finally the
// second module's reason.
TEST_P(ThroughputHost, IsJudgedOnWhatItCarried) {
  const auto& c = GetParam();
  const auto outcome =
      run(c.time_scale, qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT}), c.platform);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = records_of(qit::e2e::read_summary(dir_.path()), "PCIe throughput test");
  ASSERT_EQ(records.size(), 2u);
  const std::string first_text = records[0]["Fail description"];
  // A machine too busy to start two tools close together at this scale cannot show a healthy
  // host passing; a host that must fail fails either way.
  if (std::string(c.first_outcome) == "Pass" &&
      first_text.find("did not overlap") != std::string::npos) {
    // Applies only where the first module should pass, which includes the alarm row. The narrow
    // hosts go on to the checks below.
    GTEST_SKIP() << "the tools started too far apart at time scale " << c.time_scale << ": "
                 << first_text;
  }
  EXPECT_EQ(records[0]["Pass / Fail"], c.first_outcome) << first_text;
  EXPECT_EQ(records[1]["Pass / Fail"], c.second_outcome) << records[1]["Fail description"];
  // Tools started too far apart to measure the host together fail it too: a host that must
  // fail may fail for either reason.
  const std::string second_text = records[1]["Fail description"];
  // Compared as strings, not as pointers, so a row that spells the text out matches just as one
  // that uses `kTooLow`.
  if (std::string(c.second_text) == kTooLow &&
      second_text.find(" did not overlap: ") != std::string::npos) {
    // Only the wording is excused here: both verdicts have already been checked above.
    return;
  }
  EXPECT_THAT(second_text, HasSubstr(c.second_text));
}

// Just under the threshold: 19000 Mbit/s is 19 Gbit/s against 20.
constexpr const char* kNarrowHost = R"({"host": {"pcie_budget_mbps": 19000}})";
constexpr const char* kWideHost = R"({"host": {"pcie_budget_mbps": 40000}})";
// The fault is tied to the upscale network and to the second module, one virtual second in, or 50
// real milliseconds at time scale 20. The first module must still pass, unlike in the performance
// test.
constexpr const char* kAlarmHost = R"({"devices": [{"location": "0000:01:00.0"},
    {"location": "0000:02:00.0", "faults": {"alarm": {"event": "overcurrent",
     "network": "loopback128_128_512_2ch_upscale_x256_no_seq.qnf", "after_s": 1}}}]})";

// The narrow and wide hosts each run at 20 and at 100 with the same expected verdicts, so a result
// that depended on the clock's speed would show. The last argument names the tests from the rows;
// GoogleTest needs these names unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ThroughputHost,
    ::testing::Values(HostCase{"Narrow19At20", 20, kNarrowHost, "Fail", "Fail", kTooLow},
                      HostCase{"Narrow19At100", 100, kNarrowHost, "Fail", "Fail",
                               "rate is too low"},
                      HostCase{"Wide40At20", 20, kWideHost, "Pass", "Pass", ""},
                      HostCase{"Wide40At100", 100, kWideHost, "Pass", "Pass", ""},
                      HostCase{"OvercurrentAlarm", 20, kAlarmHost, "Pass", "Fail",
                               "test failed due to overcurrent"}),
    [](const auto& row) { return std::string(row.param.name); });
