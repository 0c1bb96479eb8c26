/*
 * Checks a runner against session_, which shows the throttling state and whether a network is
 * loaded after each step. Every test takes a fresh device and runner, starts a run, lets it end by
 * stop(), by destruction or by its own time limit, and compares the state. Some also count trace
 * lines, which tell whether a switch was made at all.
 */
#include "inference/infer_runner_without_throttling.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"

namespace {

using qit::testing::eventually;

const std::string FIRST = "0000:01:00.0";

class WithoutThrottlingTest : public qit::testing::SimSessionTest {
 protected:
  void SetUp() override {
    SimSessionTest::SetUp();
    device_ = std::make_shared<qit::Device>(qit::DeviceID(FIRST));
    runner_ = std::make_unique<qit::InferRunnerWithoutThrottling>(device_, nullptr,
                                                                  qit::InferMode::hw_only);
    network_ = write_network("48.qnf").string();
  }
  void TearDown() override {
    // The runner goes before the base fixture is torn down, since its destructor may still end a
    // child and set the device's throttling.
    runner_.reset();
    SimSessionTest::TearDown();
  }

  void run() {
    // The limit of 100000 seconds keeps the run from ending by itself during a test; waiting for
    // the load lets the checks after run() see a tool at work.
    runner_->run(network_, "", "", 100000);
    ASSERT_TRUE(eventually([&] { return session_->loaded(FIRST); }));
  }
  long logged(const std::string& message) {
    auto lines = log_.sink().lines();
    return std::count(lines.begin(), lines.end(), "trace " + message);
  }

  std::shared_ptr<qit::Device> device_;
  std::unique_ptr<qit::InferRunnerWithoutThrottling> runner_;
  std::string network_;
};

TEST_F(WithoutThrottlingTest, SwitchesThrottlingOffForTheRunAndBackOnAtStop) {
  ASSERT_TRUE(session_->throttling(FIRST));
  run();
  EXPECT_FALSE(session_->throttling(FIRST));
  runner_->stop();
  EXPECT_TRUE(session_->throttling(FIRST));
  EXPECT_EQ(logged("checking if should disable throttling"), 1);
  EXPECT_EQ(logged("disbaling throttling [" + network_ + "]"), 1);
  EXPECT_EQ(logged("reenabling throttling"), 1);
}

TEST_F(WithoutThrottlingTest, LeavesThrottlingOffWhenItWasOff) {
  // run() finds throttling already off and sets neither of its flags, so stop() has nothing to
  // restore.
  device_->set_throttling_state(false);
  run();
  runner_->stop();
  EXPECT_FALSE(session_->throttling(FIRST));
  EXPECT_EQ(logged("checking if should disable throttling"), 1);
  EXPECT_EQ(logged("disbaling throttling [" + network_ + "]"), 0);
  EXPECT_EQ(logged("reenabling throttling"), 0);
}

TEST_F(WithoutThrottlingTest, SecondRunSwitchesItOffAgain) {
  run();
  runner_->stop();
  run();
  EXPECT_FALSE(session_->throttling(FIRST));
  runner_->stop();
  EXPECT_TRUE(session_->throttling(FIRST));
  EXPECT_EQ(logged("disbaling throttling [" + network_ + "]"), 2);
  EXPECT_EQ(logged("reenabling throttling"), 2);
}

TEST_F(WithoutThrottlingTest, DestructionEndsTheToolAndSwitchesThrottlingBackOn) {
  run();
  runner_.reset();
  EXPECT_FALSE(session_->loaded(FIRST));
  EXPECT_TRUE(session_->throttling(FIRST));
}

TEST_F(WithoutThrottlingTest, DestructionAfterTheToolEndedByItselfSwitchesThrottlingBackOn) {
  runner_->run(network_, "", "", 1);
  // No stop() is called here, so throttling stays off after the tool has ended, until the
  // destructor restores it.
  ASSERT_TRUE(eventually([&] { return !runner_->is_running(); }));
  EXPECT_FALSE(session_->throttling(FIRST));
  runner_.reset();
  EXPECT_TRUE(session_->throttling(FIRST));
}

TEST_F(WithoutThrottlingTest, DestructionAfterStopLeavesThrottlingAsStopLeftIt) {
  run();
  runner_->stop();
  device_->set_throttling_state(false);  // the test's own choice after the run
  // stop() has already cleared throttling_off_, so the destructor leaves the device's state alone.
  runner_.reset();
  EXPECT_FALSE(session_->throttling(FIRST));
}

}  // namespace
