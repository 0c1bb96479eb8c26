/*
 * Checks that the tool's clock and PCI root follow the session named in the environment at the
 * time of each call, and fall back to the system's own outside one. The fixture clears that
 * variable first, and ScopedSession objects enter and leave sessions within a test.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "app/clock.h"
#include "device/pci_tree.h"
#include "sim/model/session.h"
#include "sim/testing/scoped_session.h"

namespace {

using quarvelsim::testing::ScopedSession;

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Leaves any session for the length of a test.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before unsetenv, which may invalidate the pointer; an empty optional means the
    // variable was not set.
    if (const char* value = std::getenv(quarvelsim::SESSION_ENV)) saved_ = value;
    ::unsetenv(quarvelsim::SESSION_ENV);
  }
  void TearDown() override {
    if (saved_) ::setenv(quarvelsim::SESSION_ENV, saved_->c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(PlatformTest, OutsideASessionTheClockIsTheSystemClock) {
  auto clock = qit::make_platform_clock();
  EXPECT_NEAR(clock->now(), system_now(), 1.0);
}

TEST_F(PlatformTest, InASessionTheClockFollowsVirtualTime) {
  auto clock = qit::make_platform_clock();
  // Entered after the clock was made, so the clock must look up the session when called.
  ScopedSession session("", 1000);
  const double start = clock->now();
  EXPECT_NEAR(start, session.now(), 1.0);
  const auto real_start = std::chrono::steady_clock::now();
  // 50 virtual seconds at scale 1000 take about 0.05 real seconds, well under the 1.0 allowed
  // below.
  clock->sleep_for(50);
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  EXPECT_GE(clock->now() - start, 50);
  EXPECT_LT(real, 1.0);
}

TEST_F(PlatformTest, ClockFollowsTheSessionOfTheMoment) {
  auto clock = qit::make_platform_clock();
  {
    ScopedSession fast("", 1000);
    clock->sleep_for(100);  // virtual time runs ahead of the system clock
    EXPECT_GT(clock->now(), system_now() + 50);
  }
  EXPECT_NEAR(clock->now(), system_now(), 1.0);
  ScopedSession next("", 1000);
  // A clock kept from the first session would be about 100 s ahead and fail here.
  EXPECT_NEAR(clock->now(), next.now(), 1.0);
}

TEST_F(PlatformTest, PciRootIsTheSessionsTreeOrTheKernels) {
  EXPECT_EQ(qit::pci_devices_root(), "/sys/bus/pci/devices/");
  ScopedSession session;
  EXPECT_EQ(qit::pci_devices_root(), (session.dir() / "pci" / "devices").string() + "/");
}

}  // namespace
