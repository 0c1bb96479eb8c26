// The gate's state is the process's, so each case runs in a child process of its own (a death
// test) and reports through its exit status.
#include "reports/summary_gate.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class SummaryGateDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  const qit::testing::TempDir dir_{"qit_summary_gate"};
};

// An interrupt that closes the summaries while one is being written: once the close has
// returned, no file appears or changes, and no temporary file is left behind.
TEST_F(SummaryGateDeathTest, CloseWaitsForTheWriteInProgressAndNothingIsWrittenAfterIt) {
  const fs::path dir = dir_.path();
  EXPECT_EXIT(
      {
        const std::string content(256 * 1024, 'x');
        std::atomic<int> written{0};
        std::thread writer([&] {
          for (int i = 0;; ++i) {
            if (!qit::write_summary((dir / ("summary" + std::to_string(i))).string(), content)) {
              return;
            }
            ++written;
          }
        });
        while (written == 0) std::this_thread::yield();
        const bool closed = qit::close_summaries();
        const auto at_close = names_in(dir);
        writer.join();
        int status = closed ? 0 : 2;
        if (names_in(dir) != at_close) status = 3;
        for (const auto& name : at_close) {
          if (name.find(".tmp") != std::string::npos) status = 4;
        }
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SummaryGateDeathTest, FinalSummariesOnceBegunStandAgainstAnInterrupt) {
  const fs::path path = dir_.path() / "summary.json";
  EXPECT_EXIT(
      {
        int status = qit::begin_final_summaries() ? 0 : 2;
        if (qit::close_summaries()) status = 3;
        if (!qit::write_summary(path.string(), "{}\n") || !fs::exists(path)) status = 4;
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SummaryGateDeathTest, ClosedSummariesHaveNoFinalOnes) {
  const fs::path path = dir_.path() / "summary.json";
  EXPECT_EXIT(
      {
        int status = qit::close_summaries() ? 0 : 2;
        if (qit::begin_final_summaries()) status = 3;
        if (qit::write_summary(path.string(), "{}\n") || fs::exists(path)) status = 4;
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
