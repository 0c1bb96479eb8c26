// The handler ends the process, so each case runs in a child process of its own (a death test)
// and is judged by how that process ends.
#include "app/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Waits, bounded, for the handler to end the process; ends it with 99 when it does not.
[[noreturn]] void wait_to_be_ended() {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::_Exit(99);
}

class InterruptHandlerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptHandlerDeathTest, SignalAfterTheRunHasEndedKeepsItsStatus) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> forced_end{false};
        auto* handler = new qit::InterruptHandler([] { return true; }, [] { forced_end = true; });
        handler->settle(3);
        ::kill(::getpid(), SIGTERM);
        wait_to_be_ended();
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(InterruptHandlerDeathTest, SignalWhileTheFinalSummariesAreWrittenChangesNothing) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> asked{false};
        auto* handler = new qit::InterruptHandler([] {
          asked = true;
          return false;  // the run has reached its end
        });
        ::kill(::getpid(), SIGINT);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!asked && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        // The run ends as it would have without the signal.
        handler->settle(4);
        std::_Exit(asked ? 4 : 98);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST_F(InterruptHandlerDeathTest, SignalAfterTheRunHasFailedEndsItAtOnce) {
  EXPECT_EXIT(
      {
        auto* handler = new qit::InterruptHandler([] { return true; });
        handler->settle();
        ::kill(::getpid(), SIGTERM);
        wait_to_be_ended();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(InterruptHandlerDeathTest, InterruptBeforeTheEndEndsTheRunWithStatusOne) {
  EXPECT_EXIT(
      {
        new qit::InterruptHandler([] { return true; });
        ::kill(::getpid(), SIGHUP);
        wait_to_be_ended();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
