// Whole runs of the installed tool with the performance test on hosts whose modules differ, run
// short or are ended by another module, judged by the summary, the program's log and the
// inference tools' own logs.
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_paths.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using qit::e2e::records_of;
using ::testing::HasSubstr;
using ::testing::Not;

// As the other performance runs: four 60-second runs in five seconds, slower where forking is
// slow.
constexpr double kTimeScale = qit::testing::kThreadSanitizer ? 20 : 50;
// Tests append an architecture folder and a network file to this prefix, as in
// QV100L/basic_model.qnf, and look for the resulting path in the program's log.
const std::string kNetworks = BASE_DIR + "/performance/";

// Call run first: log and run_seconds only read files that a finished run has left in dir_.
class PerformanceVerdictRun : public ::testing::Test {
 protected:
  // The platform is JSON text here, not a path; a test that describes no host passes an empty
  // string.
  qit::e2e::Outcome run(const json& config, const std::string& platform) {
    return qit::e2e::run_config(dir_.path(), config, platform, kTimeScale);
  }
  std::string log() { return qit::e2e::read_file(dir_.path() / qit::e2e::kLogFile); }
  // The virtual seconds a tool's run lasted, from its summary line; -1 without one.
  double run_seconds(const std::string& tool_log) {
    // The text needs a name of its own: the match holds iterators into it, so searching a
    // temporary string would leave match[1] dangling.
    const std::string text = qit::e2e::read_file(dir_.path() / tool_log);
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("finished after ([0-9.]+) s"))) return -1;
    return std::stod(match[1]);
  }

  // GoogleTest builds a new fixture for each test, so no test finds the logs or summary of
  // another.
  qit::e2e::TempDir dir_;
};

// Two architectures share one host, so a mix-up shows both in the reference (1327 against 502) and
// in the network path each tool was started with.
TEST_F(PerformanceVerdictRun, MixedHostRunsEachModulesOwnNetworksAgainstItsOwnReference) {
  const auto outcome = run(qit::e2e::config_selecting({TEST_PERFORMANCE}),
                           R"({"devices": [{"location": "0000:01:00.0", "arch": "QV100"},
      {"location": "0000:02:00.0", "arch": "QV100L"}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  ASSERT_EQ(performance[0]["Results"].size(), 4u);
  ASSERT_EQ(performance[1]["Results"].size(), 4u);
  EXPECT_EQ(performance[0]["Results"][0]["Reference0 FPS"], 1327);
  EXPECT_NEAR(performance[0]["Results"][0]["Measured FPS"].get<double>(), 1327, 1327 * 0.03);
  EXPECT_EQ(performance[1]["Results"][0]["Reference0 FPS"], 502);
  // Three percent of 502 is about 15, so rates from roughly 487 to 517 pass, far from the other
  // module's 1327.
  EXPECT_NEAR(performance[1]["Results"][0]["Measured FPS"].get<double>(), 502, 502 * 0.03);
  // Without a ratio nothing is judged: the records keep their earlier form.
  EXPECT_FALSE(performance[1]["Results"][0].contains("Judgement"));
  const std::string program_log = log();
  // The slash after QV100 matters: without it the pattern would also match the QV100L folder. The
  // last check proves that the second module was never started with the first one's network.
  for (const char* network : {"basic_model.qnf", "heavy_load.qnf"}) {
    EXPECT_THAT(program_log, HasSubstr("running quarvelrtcli run " + kNetworks + "QV100L/" +
                                       network + " -s 0000:02:00.0 "));
    EXPECT_THAT(program_log, HasSubstr("running quarvelrtcli run " + kNetworks + "QV100/" +
                                       network + " -s 0000:01:00.0 "));
    EXPECT_THAT(program_log, Not(HasSubstr(kNetworks + "QV100/" + network + " -s 0000:02:00.0 ")));
  }
}

// Only the first module has a fault. The second must still be recorded with a failure that names
// the first, while the program itself ends with status 0.
TEST_F(PerformanceVerdictRun, ModuleEndedByAnotherStopsItsToolAtOnce) {
  const auto outcome = run(qit::e2e::config_selecting({TEST_PERFORMANCE}),
                           R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"alarm": {"event": "overcurrent", "after_s": 10}}},
      {"location": "0000:02:00.0"}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 2u);
  EXPECT_EQ(performance[0]["Fail description"], "test failed due to overcurrent");
  EXPECT_EQ(performance[1]["Fail description"],
            "stopped because 0000:01:00.0 failed: test failed due to overcurrent");
  // The healthy module's tool ran about as long as the alarmed one's, far from its 60 seconds.
  const double alarmed = run_seconds(".0000:01:00.0-basic_model.qnf(hw_only).log");
  const double healthy = run_seconds(".0000:02:00.0-basic_model.qnf(hw_only).log");
  // The alarm comes after 10 seconds, so a shorter run means the tool ended for some other reason.
  // Both lower bounds also reject the -1 of a log without a summary line, which would otherwise
  // slip under the upper bounds below.
  ASSERT_GE(alarmed, 10) << log();
  ASSERT_GT(healthy, 0) << log();
  EXPECT_LT(healthy, 25);
  // If the alarmed tool ran 11 seconds, the healthy one must end before 17. The 6 seconds are
  // virtual: at time scale 50 they leave only 0.12 real seconds for stopping it.
  EXPECT_LT(healthy, alarmed + 6);
}

// The optional ratio judges each run's rate against its reference.
struct RatioRow {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* platform;
  const char* verdict;
  const char* text;  // in the module's description, or in its first run's judgement
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the struct's raw
// bytes.
void PrintTo(const RatioRow& row, std::ostream* out) {
  *out << row.name;
}

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PerformanceRatio : public PerformanceVerdictRun,
                         public ::testing::WithParamInterface<RatioRow> {};

TEST_P(PerformanceRatio, JudgesTheModule) {
  const auto& row = GetParam();
  json config = qit::e2e::config_selecting({TEST_PERFORMANCE});
  // At 0.9 a run needs about 1194 FPS against the reference 1327, and 27.9 against 31.
  config["performance_test_parameters"] = {{"minimum_fps_ratio", 0.9}};
  const auto outcome = run(config, row.platform);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto performance = records_of(qit::e2e::read_summary(dir_.path()), "Performance Test");
  ASSERT_EQ(performance.size(), 1u);
  const json& record = performance[0];
  EXPECT_EQ(record["Pass / Fail"], row.verdict) << record["Fail description"];
  ASSERT_EQ(record["Results"].size(), 4u);
  // A failure's reason is looked for in the module's description, a passing or unjudged run's in
  // the first judgement. Joining the two lets one check serve every row.
  const std::string seen = record["Fail description"].get<std::string>() + "\n" +
                           record["Results"][0]["Judgement"].get<std::string>();
  EXPECT_THAT(seen, HasSubstr(row.text));
}

// The starved row's text starts at " FPS" because the measured number before it can vary. The fast
// link row passes although a ratio is set, since there is no reference to compare with.
INSTANTIATE_TEST_SUITE_P(
    Hosts, PerformanceRatio,
    ::testing::Values(
        RatioRow{"HealthyModulePasses", R"({"devices": [{"location": "0000:01:00.0"}]})", "Pass",
                 "is at least 0.9 x reference 1327 FPS (basic_model, hw_only)"},
        // heavy_load needs about 16 Gbit/s of the host; it gets 8.
        RatioRow{
            "StarvedModuleFails",
            R"({"host": {"pcie_budget_mbps": 8000}, "devices": [{"location": "0000:01:00.0"}]})",
            "Fail", " FPS is below 0.9 x reference 31 FPS (heavy_load, hw_only)"},
        RatioRow{"FastLinkIsNotJudged",
                 R"({"devices": [{"location": "0000:01:00.0",
                     "link": {"speed": "16.0 GT/s PCIe", "width": 4}}]})",
                 "Pass",
                 "not judged: no reference for QV100 on Gen 0 (16.0 GT/s, not in the table) x4, "
                 "x64 host (basic_model, hw_only)"}),
    [](const auto& row) { return std::string(row.param.name); });

// 90 is what someone thinking in percent might write. The value must be refused with status 1 and
// exactly this output, and no summary may appear.
TEST_F(PerformanceVerdictRun, RatioOutOfRangeIsAConfigurationErrorNamingTheKey) {
  json config = qit::e2e::config_selecting({TEST_PERFORMANCE});
  config["performance_test_parameters"] = {{"minimum_fps_ratio", 90}};
  const auto outcome = run(config, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "Caught exception: <Invalid minimum_fps_ratio value given. Must be a number greater "
            "than 0 and at most 1>.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "summary.json"));
}

TEST_F(PerformanceVerdictRun, FastLinkShowsItsSpeedNextToGenerationZero) {
  const auto outcome = run(qit::e2e::config_selecting({TEST_PCIE_CONFIG}),
                           R"({"devices": [{"location": "0000:01:00.0",
      "link": {"speed": "16.0 GT/s PCIe", "width": 4}}]})");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto records = records_of(qit::e2e::read_summary(dir_.path()), "PCIe Configuration Test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["Detected PCIe configuration"]["Generation"], json::parse("[0]"));
  // Only the ending is compared, so other text may come before the generation part.
  EXPECT_THAT(records[0]["Fail description"].get<std::string>(),
              ::testing::EndsWith("generation: 3:0 (16.0 GT/s, not in the table)"));
  // The log puts the speed between generation and width, so the width 4 follows the closing
  // bracket.
  EXPECT_THAT(log(), HasSubstr("[0000:01:00.0] current gen, width: 0 (16.0 GT/s, not in the "
                               "table),4"));
}

}  // namespace
