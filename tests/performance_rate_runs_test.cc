// Whole runs of the installed tool with the performance test, judged by the rate each run
// records against the rate its own inference tool reported for the whole run.
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// As the other performance runs: 60-second runs, slower where forking is slow.
constexpr double kTimeScale = qit::testing::kThreadSanitizer ? 20 : 50;

// The rate of the last summary line in a tool's log; -1 without one.
double whole_run_rate(const std::string& log) {
  static const std::regex summary("Total FPS: ([0-9]+\\.[0-9]+)\n");
  double rate = -1;
  for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it) {
    rate = std::stod((*it)[1]);
  }
  return rate;
}

struct HostCase {
  const char* name;
  const char* platform;  // empty: the simulator's default host
  bool at_reference;     // the host carries every network at its reference rate
};

class RecordedRate : public ::testing::TestWithParam<HostCase> {
 protected:
  qit::e2e::TempDir dir_;
};

TEST_P(RecordedRate, IsTheWholeRunsRateOfItsOwnTool) {
  const HostCase& host = GetParam();
  qit::e2e::write_file(dir_.path() / "input.json",
                       qit::e2e::config_selecting({TEST_PERFORMANCE}).dump(2));
  std::string platform_file;
  if (*host.platform != '\0') {
    platform_file = (dir_.path() / "platform.json").string();
    qit::e2e::write_file(platform_file, host.platform);
  }
  const auto outcome =
      qit::e2e::run_tool_on_platform(dir_.path(), platform_file, {"input.json"}, kTimeScale);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const json summary = qit::e2e::read_summary(dir_.path());
  int records = 0;
  int starved = 0;
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    if (!test.contains("Performance Test")) continue;
    const json& record = test["Performance Test"];
    ++records;
    ASSERT_EQ(record["Results"].size(), 4u) << record.dump(2);
    for (const auto& run : record["Results"]) {
      const std::string log_name = "." + record["Device ID"].get<std::string>() + "-" +
                                   run["Tested NN"].get<std::string>() + ".qnf(" +
                                   run["Infer Mode"].get<std::string>() + ").log";
      SCOPED_TRACE(log_name);
      const double tool_rate = whole_run_rate(qit::e2e::read_file(dir_.path() / log_name));
      ASSERT_GT(tool_rate, 0);
      const double measured = run["Measured FPS"].get<double>();
      // The record keeps whole frames per second.
      EXPECT_NEAR(measured, std::floor(tool_rate), tool_rate * 0.03);
      const double reference = run["Reference0 FPS"].get<double>();
      if (host.at_reference) {
        EXPECT_NEAR(measured, reference, reference * 0.03);
      }
      if (tool_rate < reference * 0.97) ++starved;
    }
  }
  EXPECT_EQ(records, 2);
  // The starved host's runs are well below the rate a module reaches alone.
  if (!host.at_reference) {
    EXPECT_GT(starved, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, RecordedRate,
                         ::testing::Values(HostCase{"DefaultHost", "", true},
                                           HostCase{"HostBudgetStarvesTwoModules",
                                                    R"({"host": {"pcie_budget_mbps": 16000}})",
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
