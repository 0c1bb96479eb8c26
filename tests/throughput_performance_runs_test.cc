// Whole runs of the installed tool with the PCIe throughput and performance tests, on simulated
// hosts, judged by the summary and the log they leave.
#include <filesystem>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_keys.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"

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

class LoadRun : public ::testing::Test {
 protected:
  Outcome run(double time_scale, const json& config, const std::string& platform = "") {
    qit::e2e::write_file(dir_.path() / "input.json", config.dump(2));
    std::string platform_file;
    if (!platform.empty()) {
      platform_file = (dir_.path() / "platform.json").string();
      qit::e2e::write_file(platform_file, platform);
    }
    return qit::e2e::run_tool_on_platform(dir_.path(), platform_file, {"input.json"}, time_scale);
  }

  qit::e2e::TempDir dir_;
};

// The records of one kind in a summary, in order.
std::vector<json> records_of(const json& summary, const std::string& kind) {
  std::vector<json> records;
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    if (test.contains(kind)) records.push_back(test[kind]);
  }
  return records;
}

TEST_F(LoadRun, ThroughputOnTheDefaultHostPassesBothModules) {
  const auto outcome =
      run(kThroughputTimeScale, qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT}));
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
    EXPECT_GT(record["Host -> Device"]["send"].get<double>(), 15);
    EXPECT_GT(record["Device -> Host"]["recv"].get<double>(), 15);
  }
  EXPECT_EQ(throughput[1]["Device ID"], "0000:02:00.0");
  EXPECT_EQ(summary["Integration Tool"]["Generic info"]["Tests summary"][0]["Test name"],
            "PCIe Throughput Test");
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
  EXPECT_THAT(outcome.out, HasSubstr("0000:02:00.0 - Tested Network: heavy_load, Inference Mode: "
                                     "streaming, Duration: 60 sec, Measured FPS: "));
  EXPECT_TRUE(fs::exists(dir_.path() / ".0000:02:00.0-heavy_load.qnf(streaming).log"));
  EXPECT_THAT(outcome.out, HasSubstr("Performance test passed\n"));
}

TEST_F(LoadRun, ThroughputBelowTheThresholdStopsTheRun) {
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
  EXPECT_TRUE(records_of(summary, "Performance Test").empty());
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Throughput Test failed\n"));
}

TEST_F(LoadRun, OvercurrentDuringThePerformanceTestFailsBothModules) {
  const auto outcome = run(kPerformanceTimeScale, qit::e2e::config_selecting({TEST_PERFORMANCE}),
                           R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"alarm": {"event": "overcurrent", "after_s": 20}}},
      {"location": "0000:02:00.0"}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  EXPECT_EQ(performance[0]["Fail description"], "test failed due to overcurrent");
  EXPECT_EQ(performance[1]["Pass / Fail"], "Fail");
  EXPECT_EQ(performance[1]["Fail description"], "");
  EXPECT_THAT(outcome.out, HasSubstr("Performance test failed\n"));
  EXPECT_THAT(qit::e2e::read_file(dir_.path() / qit::e2e::kLogFile),
              HasSubstr("updated running status to 2, declaring test as failure"));
}

// The throughput verdict follows the host's budget at every time scale the tests and the demo
// run the test at: the modules' runs are started together and never added up over times they
// ran alone.
struct BudgetRow {
  const char* name;
  int budget_mbps;
  double time_scale;
  const char* verdict;
};

void PrintTo(const BudgetRow& row, std::ostream* out) {
  *out << row.name;
}

class ThroughputOnHost : public LoadRun, public ::testing::WithParamInterface<BudgetRow> {};

TEST_P(ThroughputOnHost, VerdictMatchesTheHostsBudget) {
  const auto& row = GetParam();
  const auto outcome =
      run(row.time_scale, qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT}),
          R"({"host": {"pcie_budget_mbps": )" + std::to_string(row.budget_mbps) + "}}");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto throughput = records_of(qit::e2e::read_summary(dir_.path()), "PCIe throughput test");
  ASSERT_EQ(throughput.size(), 2u);
  for (const auto& record : throughput) {
    EXPECT_EQ(record["Pass / Fail"], row.verdict) << record["Fail description"];
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, ThroughputOnHost,
                         ::testing::Values(BudgetRow{"Host19At20", 19000, 20, "Fail"},
                                           BudgetRow{"Host19At25", 19000, 25, "Fail"},
                                           BudgetRow{"Host19At100", 19000, 100, "Fail"},
                                           BudgetRow{"Host40At20", 40000, 20, "Pass"},
                                           BudgetRow{"Host40At100", 40000, 100, "Pass"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LoadRun, AlarmDuringTheThroughputTestFailsItsModule) {
  const auto outcome = run(kThroughputTimeScale, qit::e2e::config_selecting({TEST_PCIE_THROUGHPUT}),
                           R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"alarm": {"event": "overcurrent", "after_s": 1}}},
      {"location": "0000:02:00.0"}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto throughput = records_of(qit::e2e::read_summary(dir_.path()), "PCIe throughput test");
  ASSERT_EQ(throughput.size(), 2u);
  EXPECT_EQ(throughput[0]["Pass / Fail"], "Fail");
  EXPECT_EQ(throughput[0]["Fail description"], "test failed due to overcurrent");
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Throughput Test failed\n"));
  const std::string log = qit::e2e::read_file(dir_.path() / qit::e2e::kLogFile);
  EXPECT_THAT(log, HasSubstr("updated running status to 2, declaring test as failure"));
  EXPECT_THAT(log, HasSubstr("[0000:01:00.0] [PCIe Throughput Test] stopping "
                             "loopback128_128_512_2ch_downscale_x256_no_seq.qnf after an alarm"));
}

TEST_F(LoadRun, MixedHostRunsEachModulesOwnPerformanceNetworks) {
  const auto outcome = run(kPerformanceTimeScale, qit::e2e::config_selecting({TEST_PERFORMANCE}),
                           R"({"devices": [{"location": "0000:01:00.0", "arch": "QV100"},
      {"location": "0000:02:00.0", "arch": "QV100L"}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  ASSERT_EQ(performance[1]["Results"].size(), 4u);
  EXPECT_EQ(performance[0]["Results"][0]["Reference0 FPS"], 1327);
  EXPECT_EQ(performance[1]["Results"][0]["Reference0 FPS"], 502);
  EXPECT_NEAR(performance[1]["Results"][0]["Measured FPS"].get<double>(), 502, 502 * 0.03);
  const std::string log = qit::e2e::read_file(dir_.path() / qit::e2e::kLogFile);
  for (const char* line :
       {"running quarvelrtcli run /var/quarvel_accelerator_integration_tool/performance/QV100L/"
        "basic_model.qnf -s 0000:02:00.0 ",
        "running quarvelrtcli run /var/quarvel_accelerator_integration_tool/performance/QV100/"
        "basic_model.qnf -s 0000:01:00.0 "}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// The optional ratio judges each run's rate against its reference.
struct RatioRow {
  const char* name;
  const char* platform;
  const char* verdict;
  const char* text;  // in the module's description, or in its first run's judgement
};

void PrintTo(const RatioRow& row, std::ostream* out) {
  *out << row.name;
}

class PerformanceRatio : public LoadRun, public ::testing::WithParamInterface<RatioRow> {};

TEST_P(PerformanceRatio, JudgesTheModule) {
  const auto& row = GetParam();
  json config = qit::e2e::config_selecting({TEST_PERFORMANCE});
  config["performance_test_parameters"] = {{"minimum_fps_ratio", 0.9}};
  const auto outcome = run(kPerformanceTimeScale, config, row.platform);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 1u);
  const json& record = performance[0];
  EXPECT_EQ(record["Pass / Fail"], row.verdict) << record["Fail description"];
  const std::string seen = record["Fail description"].get<std::string>() + "\n" +
                           record["Results"][0]["Judgement"].get<std::string>();
  EXPECT_THAT(seen, HasSubstr(row.text));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PerformanceRatio,
    ::testing::Values(
        RatioRow{"HealthyModulePasses", R"({"devices": [{"location": "0000:01:00.0"}]})", "Pass",
                 "is at least 0.9 x reference 1327 FPS"},
        RatioRow{
            "StarvedModuleFails",
            R"({"host": {"pcie_budget_mbps": 8000}, "devices": [{"location": "0000:01:00.0"}]})",
            "Fail", " FPS is below 0.9 x reference 31 FPS (heavy_load, hw_only)"},
        RatioRow{"FastLinkIsNotJudged",
                 R"({"devices": [{"location": "0000:01:00.0",
                     "link": {"speed": "16.0 GT/s PCIe", "width": 4}}]})",
                 "Pass", "Gen 0 (16.0 GT/s, not in the table)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LoadRun, FastLinkShowsItsSpeedNextToGenerationZero) {
  const auto outcome = run(kThroughputTimeScale, qit::e2e::config_selecting({TEST_PCIE_CONFIG}),
                           R"({"devices": [{"location": "0000:01:00.0",
      "link": {"speed": "16.0 GT/s PCIe", "width": 4}}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = records_of(qit::e2e::read_summary(dir_.path()), "PCIe Configuration Test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["Detected PCIe configuration"]["Generation"], json::parse("[0]"));
  EXPECT_THAT(records[0]["Fail description"].get<std::string>(),
              ::testing::EndsWith("generation: 3:0 (16.0 GT/s, not in the table)"));
}

}  // namespace
