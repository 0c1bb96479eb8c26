/*
 * Checks what the monitor answers for a given runner state and log text. A scripted runner
 * supplies both, so no tool process is involved. The table writes each case's text to a real file
 * and asks the monitor all three questions about it. Two tests outside the table cover numbers
 * that do not fit an int, one on the text functions alone and one through the monitor.
 */
#include "inference/infer_runner_monitor.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "inference/infer_runner.h"
#include "tests/support/fake_devices.h"
#include "tests/support/log_capture.h"

namespace {

// A runner whose state the test sets; it never starts a process.
class ScriptedRunner : public qit::InferRunner {
 public:
  ScriptedRunner(bool running, std::string log_path)
      : InferRunner(std::make_shared<qit::testing::FakeDevice>(), nullptr, qit::InferMode::hw_only),
        running_(running),
        log_path_(std::move(log_path)) {}
  bool is_running() override { return running_; }
  std::string get_infer_output_path() override { return log_path_; }

 private:
  bool running_;
  std::string log_path_;
};

// The name ends up in both the test name and the log file's name, so it must be unique in the
// table and made of letters and digits.
struct MonitorCase {
  std::string name;
  bool running;
  std::optional<std::string> log;  // no value: the log file does not exist
  bool failed;
  // Not looked at when the tool has ended and the log is missing: that case expects an exception
  // instead.
  int fps;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
// bytes.
void PrintTo(const MonitorCase& c, std::ostream* os) {
  *os << c.name;
}

class MonitorTable : public ::testing::TestWithParam<MonitorCase> {
 protected:
  void SetUp() override {
    log_path_ = std::filesystem::temp_directory_path() /
                ("qit_monitor_" + std::to_string(::getpid()) + "_" + GetParam().name + ".log");
    // A file left under the same name would give a log to the case that must have none.
    std::filesystem::remove(log_path_);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // monitor opens it. An empty string still creates a file, which is a different case from no
    // value.
    if (GetParam().log) std::ofstream(log_path_) << *GetParam().log;
  }
  void TearDown() override { std::filesystem::remove(log_path_); }

  qit::testing::LogCapture log_capture_;
  std::filesystem::path log_path_;
};

TEST_P(MonitorTable, AnswersFromRunnerStateAndLog) {
  const MonitorCase& c = GetParam();
  qit::InferRunnerMonitor monitor(std::make_shared<ScriptedRunner>(c.running, log_path_));
  EXPECT_EQ(monitor.is_infer_finished(), !c.running);
  EXPECT_EQ(monitor.is_infer_failed(), c.failed);
  if (c.log || c.running) {
    EXPECT_EQ(monitor.get_infer_fps(), c.fps);
  } else {
    try {
      monitor.get_infer_fps();
      FAIL() << "a missing log must raise";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Failed opening Inference log at " + log_path_.string());
    }
  }
}

// The pattern needs at least three characters after the space. "123" matches as 1, any character,
// 3 and reads as 123, while "12" is too short. The "." does not match a carriage return, so
// "12\r3" gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Logs, MonitorTable,
    ::testing::Values(
        MonitorCase{"RunningToolHasNotFailedAndHasNoRateYet", true, "FPS: 30.00\n", false, 0},
        MonitorCase{"RunningToolWithoutLog", true, std::nullopt, false, 0},
        MonitorCase{"EndedWithoutRateLineFailed", false, "starting\nclosed streams\n", true, 0},
        MonitorCase{"EmptyLogFailed", false, "", true, 0},
        MonitorCase{"FractionIsDropped", false, "FPS: 1234.56\n", false, 1234},
        // Progress lines come first; the whole run's rate is the last line.
        MonitorCase{"LastRateLineWins", false, "x\nFPS: 30.00\nFPS: 45.00\nend\n", false, 45},
        // Stopped while writing a line: its number is cut short and never read.
        MonitorCase{"LineCutMidNumberGivesTheLastCompleteLine", false,
                    "FPS: 1327.40\nTotal FPS: 844.60\nFPS: 132", false, 844},
        MonitorCase{"MatchAnywhereInTheLine", false, "Total FPS: 12.5\n", false, 12},
        MonitorCase{"OnlyRateLineCutShortFailed", false, "a\nFPS: 7.1", true, 0},
        MonitorCase{"AnyCharacterBetweenTheNumbers", false, "FPS: 8,25\n", false, 8},
        MonitorCase{"WholeNumberIsNoRateLine", false, "FPS: 12\n", true, 0},
        // As the pattern matches it: a digit stands in for the separator.
        MonitorCase{"WholeNumberOfThreeDigits", false, "FPS: 123\n", false, 123},
        MonitorCase{"LineEndIsNoSeparator", false, "FPS: 12\r3\n", true, 0},
        MonitorCase{"LaterRateOnTheSameLine", false, "FPS: x FPS: 4.5\n", false, 4},
        MonitorCase{"MissingLogFailed", false, std::nullopt, true, 0}),
    [](const ::testing::TestParamInfo<MonitorCase>& info) { return info.param.name; });

TEST(InferRunnerMonitor, RunOfDigitsLongerThanAStackCanRecurseIsRead) {
  std::istringstream log("FPS: " + std::string(200000, '7') + ".5\n");
  const auto match = qit::last_fps_match(log);
  ASSERT_TRUE(match.has_value());
  // 5 for "FPS: ", 200000 digits and 2 for ".5": the match must not be cut short.
  EXPECT_EQ(match->size(), 5u + 200000u + 2u);
  EXPECT_THROW(qit::fps_of_match(*match), std::out_of_range);
}

// 3000000000 is above the largest 32-bit int, 2147483647. The line itself is complete, so the run
// has not failed; only turning its text into a number raises.
TEST(InferRunnerMonitor, RateBeyond32BitsIsAnError) {
  qit::testing::LogCapture log_capture;
  const auto path = std::filesystem::temp_directory_path() /
                    ("qit_monitor_big_" + std::to_string(::getpid()) + ".log");
  std::ofstream(path) << "FPS: 3000000000.00\n";
  qit::InferRunnerMonitor monitor(std::make_shared<ScriptedRunner>(false, path));
  EXPECT_FALSE(monitor.is_infer_failed());
  EXPECT_THROW(monitor.get_infer_fps(), std::out_of_range);
  std::filesystem::remove(path);
}

}  // namespace
