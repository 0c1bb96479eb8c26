// Every way the program can end while inference tools run: each one leaves no tool running and
// no module without its protection, except a SIGKILL, which still takes the tools with it.

#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "sim/testing/child_process.h"
#include "tests/support/sim_fixture.h"

namespace {

using qit::testing::eventually;
using qit::testing::read_file;
using quarvelsim::testing::ChildProcess;

// The platform JSON and a log file name below spell these locations out, so changing one means
// changing it there too.
const std::string FIRST = "0000:01:00.0";
const std::string SECOND = "0000:02:00.0";
const std::string LOG_FILE = ".quarvel_accelerator_integration_tool.log";

// The program under test runs as its own process, because the cases kill it and read its exit
// status, while session_ lets the test look at the modules from outside.
class ExitPathTest : public qit::testing::SimSessionTest {
 protected:
  // Starts the host on both modules and waits until both tools load them.
  std::unique_ptr<ChildProcess> start_host(const std::vector<std::string>& locations = {FIRST,
                                                                                        SECOND}) {
    // The host takes the network file first and then the locations. Its output goes to host.out,
    // which host_says() searches.
    std::vector<std::string> argv = {QIT_RUNNER_HOST, write_network("57.qnf").string()};
    argv.insert(argv.end(), locations.begin(), locations.end());
    return std::make_unique<ChildProcess>(argv, std::nullopt, work_dir_.path() / "host.out");
  }
  bool host_says(const std::string& text) {
    return read_file(work_dir_.path() / "host.out").find(text) != std::string::npos;
  }
  bool log_has(const std::string& text) {
    return read_file(work_dir_.path() / LOG_FILE).find(text) != std::string::npos;
  }
};

// SIGKILL cannot be caught, so the host has no chance to clean up. What follows its death happens
// in other processes, and the checks poll for it.
TEST_F(ExitPathTest, KilledProgramTakesItsToolsWithItAndItsGuardProtectsTheModules) {
  auto host = start_host();
  ASSERT_TRUE(eventually([&] { return host_says("running"); })) << read_file("host.out");
  ASSERT_TRUE(eventually([&] { return session_->loaded(FIRST) && session_->loaded(SECOND); }));

  host->send_signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(host->wait(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !session_->loaded(FIRST) && !session_->loaded(SECOND); }));
  // The guard switches throttling back on, which the killed program could not do.
  EXPECT_TRUE(
      eventually([&] { return session_->throttling(FIRST) && session_->throttling(SECOND); }));
  EXPECT_TRUE(eventually([&] { return log_has("the program ended with throttling off"); }));
}

struct InterruptCase {
  std::string name;
  int signal;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

class InterruptTest : public ExitPathTest, public ::testing::WithParamInterface<InterruptCase> {};

// Unlike the SIGKILL case, nothing is polled after wait(): the host must have stopped its tools
// and restored throttling before it exits.
TEST_P(InterruptTest, StopsEveryToolAndSwitchesThrottlingBackOn) {
  auto host = start_host();
  ASSERT_TRUE(eventually([&] { return host_says("running"); })) << read_file("host.out");
  ASSERT_TRUE(eventually([&] { return session_->loaded(FIRST) && session_->loaded(SECOND); }));
  // Throttling has to be off here, or finding it on after the exit would prove nothing.
  ASSERT_FALSE(session_->throttling(FIRST));

  host->send_signal(GetParam().signal);
  EXPECT_EQ(host->wait(), 1);
  EXPECT_FALSE(session_->loaded(FIRST));
  EXPECT_FALSE(session_->loaded(SECOND));
  EXPECT_TRUE(session_->throttling(FIRST));
  EXPECT_TRUE(session_->throttling(SECOND));
  EXPECT_TRUE(host_says("Caught exception: <" + GetParam().message + ">.\n"));
  EXPECT_TRUE(log_has("Caught exception: <" + GetParam().message + ">."));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    ::testing::Values(InterruptCase{"Interrupt", SIGINT, "Interrupted by SIGINT"},
                      InterruptCase{"Terminate", SIGTERM, "Interrupted by SIGTERM"},
                      InterruptCase{"HangUp", SIGHUP, "Interrupted by SIGHUP"}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// Only the first module's tool ignores its stop signal. The second one obeys, so its unloading
// shows that the first interrupt was taken up while the host still waits for the stubborn tool.
class StubbornToolExitTest : public ExitPathTest {
 protected:
  std::string platform_json() override {
    return R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_ignores_stop": true}},
                           {"location": "0000:02:00.0"}]})";
  }
};

TEST_F(StubbornToolExitTest, SecondInterruptEndsTheProgramAtOnce) {
  auto host = start_host();
  ASSERT_TRUE(eventually([&] { return host_says("running"); })) << read_file("host.out");
  // Let the stubborn tool settle into ignoring its stop signal.
  ASSERT_TRUE(eventually([&] {
    // InferRunner::prepare() builds this name from the location, the network's file name and the
    // mode.
    return read_file(work_dir_.path() / ".0000:01:00.0-57.qnf(hw_only).log").find("FPS: ") !=
           std::string::npos;
  }));

  ASSERT_TRUE(eventually([&] { return session_->loaded(SECOND); }));

  host->send_signal(SIGINT);
  // The first interrupt now waits out the stubborn tool's grace of several seconds.
  ASSERT_TRUE(eventually([&] { return !session_->loaded(SECOND); }));
  // Timed from the second signal only, so the wait for the first interrupt to take effect does not
  // count.
  const auto second = std::chrono::steady_clock::now();
  host->send_signal(SIGINT);
  EXPECT_EQ(host->wait(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(3));
  // Its tool dies with it, and its module is protected again.
  EXPECT_TRUE(eventually([&] { return !session_->loaded(FIRST); }));
  EXPECT_TRUE(session_->throttling(FIRST));
  EXPECT_TRUE(session_->throttling(SECOND));
}

class SubscriptionRefusedTest : public ExitPathTest {
 protected:
  std::string platform_json() override {
    return R"({"devices": [{"location": "0000:01:00.0"},
                           {"location": "0000:02:00.0", "faults": {"subscribe_fails": 3}}]})";
  }
};

// No signal is sent: prepare() finds the subscription refused and ends the program with status 1,
// before the host prints "running".
TEST_F(SubscriptionRefusedTest, RunnerEndingTheProgramStopsTheOtherTools) {
  auto host = start_host();
  EXPECT_EQ(host->wait(), 1);
  EXPECT_FALSE(host_says("running"));
  EXPECT_TRUE(log_has("InferRunner failed subscribing to device event, exiting."));
  EXPECT_FALSE(session_->loaded(FIRST));
  EXPECT_TRUE(session_->throttling(FIRST));
  EXPECT_TRUE(session_->throttling(SECOND));
}

}  // namespace
