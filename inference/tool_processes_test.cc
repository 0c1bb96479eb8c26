#include "inference/tool_processes.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace {

using qit::ToolProcesses;
using namespace std::chrono_literals;

// Bodies of children: only async-signal-safe calls.
[[noreturn]] void exit_at_once() {
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

[[noreturn]] void exit_with_three() {
  ::syscall(SYS_exit_group, 3);
  __builtin_unreachable();
}

[[noreturn]] void wait_for_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  while (true) pause();
}

[[noreturn]] void ignore_stop_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, nullptr);
  wait_for_signals();
}

class ToolProcessesTest : public ::testing::Test {
 protected:
  qit::testing::Watchdog watchdog_;
  qit::testing::LogCapture log_;
  ToolProcesses& tools_ = ToolProcesses::instance();
};

TEST_F(ToolProcessesTest, ChildCollectedByTheWaitForAllIsNeverSignalledAgain) {
  const pid_t pid = tools_.start(exit_at_once);
  tools_.wait_for_all();
  EXPECT_FALSE(tools_.signal(pid, SIGUSR1));
  EXPECT_FALSE(tools_.running(pid));
  EXPECT_TRUE(tools_.wait_for(pid, 0ms));
}

// Started together, each child keeps its own id and the clock readings around its own fork,
// in the order asked, and each is a child of this program that ends only when told.
TEST_F(ToolProcessesTest, ChildrenStartedTogetherAreDatedOneAfterTheOther) {
  const std::vector<std::function<void()>> mains(3, wait_for_signals);
  const auto started = tools_.start_all(mains);
  ASSERT_EQ(started.size(), 3u);
  for (std::size_t i = 0; i < started.size(); ++i) {
    ASSERT_GT(started[i].pid, 0);
    EXPECT_LE(started[i].forked_after, started[i].forked_by);
    if (i > 0) {
      EXPECT_NE(started[i].pid, started[i - 1].pid);
      EXPECT_LE(started[i - 1].forked_by, started[i].forked_after);
    }
    EXPECT_TRUE(tools_.running(started[i].pid));
  }
  for (const auto& child : started) EXPECT_TRUE(tools_.end(child.pid, SIGUSR1, 5s));
  tools_.wait_for_all();
}

// How a child ended is kept once it is collected, whoever collected it.
TEST_F(ToolProcessesTest, ExitStatusIsKnownOnceTheChildIsCollected) {
  const pid_t pid = tools_.start(exit_with_three);
  tools_.wait_for_all();
  const auto status = tools_.exit_status(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST_F(ToolProcessesTest, ChildOutlivesTheThreadThatStartedIt) {
  pid_t pid = 0;
  std::thread starter([&] { pid = tools_.start(wait_for_signals); });
  starter.join();
  // The kernel's parent-death signal would have ended it with the starting thread.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tools_.running(pid));
  EXPECT_TRUE(tools_.end(pid, SIGUSR1, 5s));
  EXPECT_FALSE(tools_.running(pid));
}

TEST_F(ToolProcessesTest, ChildIgnoringTheStopSignalIsKilledAfterTheGrace) {
  const pid_t pid = tools_.start(ignore_stop_signal);
  // Give it time to install its disposition; the kill is what is tested either way.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tools_.end(pid, SIGUSR1, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(tools_.running(pid));
  EXPECT_FALSE(tools_.signal(pid, SIGUSR1));
}

// As process 1 of a PID namespace the program adopts its own throttling guard, a child it never
// started as a tool and that lives as long as the program.
TEST_F(ToolProcessesTest, WaitForAllWaitsOnlyForTheToolsStartedHere) {
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) wait_for_signals();
  const pid_t tool = tools_.start(exit_at_once);
  tools_.wait_for_all();
  EXPECT_FALSE(tools_.running(tool));
  // The other child still runs, and is still there to be collected by whoever started it.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);
  ::kill(other, SIGKILL);
  EXPECT_EQ(::waitpid(other, nullptr, 0), other);
}

TEST_F(ToolProcessesTest, WaitForAllReturnsAtOnceWithoutChildren) {
  tools_.wait_for_all();
  SUCCEED();
}

}  // namespace
