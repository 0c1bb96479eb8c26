// The live status block as the integrator sees it: the installed tool runs the over-current
// ladder on the simulated default host, in a terminal whose screen is rebuilt from the bytes,
// and through a pipe as CI and `| tee` see it.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/terminal.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;

constexpr double kTimeScale = 100;
const std::vector<std::string> kModules = {"0000:01:00.0", "0000:02:00.0"};
// The default host ends its ladder on an over-current event: the block's last state.
const std::string kLastState = " OverCurrent Test, finished due to a raised event";

std::size_t count_rows(const std::vector<std::string>& rows, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& row) {
    return row.find(part) != std::string::npos;
  }));
}

std::string screen_text(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

class ConsoleInATerminal : public ::testing::TestWithParam<unsigned> {};

TEST_P(ConsoleInATerminal, ShowsEachModulesLastStateOnceWithNoStaleCopies) {
  const unsigned columns = GetParam();
  const qit::e2e::TempDir dir("qit_console_terminal");
  qit::e2e::write_file(dir.path() / "input.json", qit::e2e::config_selecting({TEST_OC}).dump(2));
  const auto outcome = qit::testing::run_in_terminal(
      {qit::e2e::quarvelsim_path(), "--time-scale", std::to_string(kTimeScale), "--",
       qit::e2e::tool_path(), "input.json"},
      dir.path(), columns, 50, std::chrono::seconds(300));
  ASSERT_EQ(outcome.status, 0) << outcome.bytes;

  qit::testing::TerminalScreen screen(columns, 50);
  screen.feed(outcome.bytes);
  EXPECT_TRUE(screen.unknown().empty()) << screen.unknown().front();
  const auto rows = screen.history();
  const std::string shown = screen_text(rows);

  for (const auto& module : kModules) {
    EXPECT_EQ(count_rows(rows, module + kLastState), 1u) << module << " in\n" << shown;
    // A sample line or a piece of one left behind by a redraw.
    EXPECT_EQ(count_rows(rows, "[" + module + "] Temperature"), 0u) << module << " in\n" << shown;
  }
  EXPECT_EQ(count_rows(rows, " finished"), kModules.size()) << shown;
  EXPECT_EQ(count_rows(rows, "Temperature:"), 0u) << shown;
}

INSTANTIATE_TEST_SUITE_P(Widths, ConsoleInATerminal, ::testing::Values(80u, 120u),
                         [](const auto& info) { return std::to_string(info.param) + "Columns"; });

TEST(ConsoleThroughAPipe, GetsPlainLinesAtACalmRateAndNoEscapeBytes) {
  const qit::e2e::TempDir dir("qit_console_pipe");
  qit::e2e::write_file(dir.path() / "input.json", qit::e2e::config_selecting({TEST_OC}).dump(2));
  const auto outcome = qit::e2e::run_tool_on_platform(dir.path(), "", {"input.json"}, kTimeScale);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  EXPECT_EQ(outcome.out.find('\033'), std::string::npos) << outcome.out;
  for (const auto& module : kModules) {
    std::size_t samples = 0;
    std::size_t finished = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = outcome.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = outcome.out.substr(start, end - start);
      if (line.rfind("[" + module + "] Temperature", 0) != 0) continue;
      ++samples;
      finished += line.ends_with(" finished");
    }
    // Five networks finish; the ladder takes about 720 s: a line every 30 s, plus the first
    // sample after each network's start.
    EXPECT_EQ(finished, 5u) << module << "\n" << outcome.out;
    EXPECT_LE(samples, 5u + 720u / 30u + 6u + 6u) << module << "\n" << outcome.out;
    EXPECT_NE(outcome.out.find(module + kLastState), std::string::npos) << outcome.out;
  }
}

}  // namespace
