/*
 * Exercises an opened module against a simulated one: identity, sensor readings, throttling, PCIe
 * link values and sharing between copies. Tests that need a module create the session first and
 * the device after it, so the device is destroyed while its session still exists. Faults and
 * unusual properties are requested in the session's JSON. The fixture swaps in a clock that counts
 * sleeps, so the spacing of samples can be checked without waiting for it.
 */
#include "device/device.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/clock.h"
#include "app/errors.h"
#include "app/output_sync.h"
#include "device/device_factory.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"

namespace {

using quarvelsim::testing::ScopedSession;

// Counts sleeps instead of sleeping, so readings take no time at all.
class CountingClock : public qit::Clock {
 public:
  double now() override { return now_; }
  void sleep_for(double seconds) override {
    ++sleeps;
    // Time moves on only here, so code that compares two now() values still sees the seconds it
    // asked to sleep.
    now_ += seconds;
  }
  int sleeps = 0;

 private:
  double now_ = 1'000'000;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Installed before each test body and taken out after it; the fixture object is new for each
  // test, so the count starts at 0.
  void SetUp() override { qit::set_clock(clock_); }
  void TearDown() override { qit::set_clock(nullptr); }

  // Shared with the code under test, so a test can still read the number of sleeps after handing
  // the clock over.
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  qit::testing::LogCapture log_;
};

// `fields` is pasted right after the location, so it must be empty or begin with a comma, as in `,
// "arch": "QV900"`.
std::string one_device(const std::string& fields) {
  return R"({"devices": [{"location": "0000:01:00.0")" + fields + "}]}";
}

TEST(DeviceTempLine, ShowsPowerOnlyWhenMeasured) {
  qit::DeviceTemp reading;
  reading.ts0 = 45.5f;
  reading.ts1 = 46.5f;
  reading.average = 46.0f;
  reading.power = 2.0f;
  // 2.0 / 3.3 is about 0.606, which the two-decimal format shows as 0.61.
  reading.current = 2.0f / 3.3f;
  reading.device_id = "0000:01:00.0";
  reading.has_power = true;
  EXPECT_EQ(reading.str(),
            "[0000:01:00.0] Temperature: 45.50 (C), 46.50 (C). Average 46.00(C). Power: 2.00 (W). "
            "Current: 0.61 (A)");
  // Power and current keep their values here, so the flag alone decides whether they are printed.
  reading.has_power = false;
  EXPECT_EQ(reading.str(), "[0000:01:00.0] Temperature: 45.50 (C), 46.50 (C). Average 46.00(C)");
}

TEST(PciGeneration, KnowsOnlyTheTabledSpeeds) {
  EXPECT_EQ(pci_generation_of_speed(2.5f), 1);
  EXPECT_EQ(pci_generation_of_speed(5.0f), 2);
  EXPECT_EQ(pci_generation_of_speed(8.0f), 3);
  // Untabled speeds below, between and above the tabled ones.
  for (const float speed : {0.0f, 2.0f, 6.0f, 16.0f}) {
    EXPECT_EQ(pci_generation_of_speed(speed), 0) << speed << " GT/s";
  }
}

TEST(PciGeneration, TextShowsTheSpeedOfAGenerationOutsideTheTable) {
  EXPECT_EQ(pci_generation_text(8.0f), "Gen 3");
  EXPECT_EQ(pci_generation_text(2.5f), "Gen 1");
  // A speed outside the table counts as generation 0, so the text has to carry the speed itself to
  // remain useful.
  EXPECT_EQ(pci_generation_text(16.0f), "Gen 0 (16.0 GT/s, not in the table)");
  EXPECT_EQ(pci_generation_text(32.0f), "Gen 0 (32.0 GT/s, not in the table)");
  EXPECT_EQ(pci_speed_note(5.0f), "");
  // The note brings its own leading blank, so it can be appended directly to other text and adds
  // nothing for a tabled speed.
  EXPECT_EQ(pci_speed_note(16.0f), " (16.0 GT/s, not in the table)");
}

TEST_F(DeviceTest, RecordsIdentityWithoutControlCharacters) {
  // In a raw string the escapes reach the JSON parser unchanged, so the name really holds a
  // carriage return, a line feed and a bell character. They are expected to vanish, not to turn
  // into blanks.
  ScopedSession session(one_device(R"(, "product_name": "Module\r\n\u0007X", "serial": "SN\t42")"));
  qit::Device device(qit::DeviceID("0000:01:00.0"));

  EXPECT_EQ(device.id(), "0000:01:00.0");
  EXPECT_EQ(device.name(), "ModuleX");
  EXPECT_EQ(device.serial(), "SN42");
  EXPECT_EQ(device.get_device_arch(), "QV100");
  auto info = device.get_device_info();
  EXPECT_EQ(info.pcie_location, "0000:01:00.0");
  EXPECT_EQ(info.product_name, "ModuleX");
  EXPECT_EQ(info.serial_number, "SN42");
  // The trace line punctuates the location differently from id(): 00:01.00.00 against
  // 0000:01:00.0.
  EXPECT_TRUE(log_.sink().contains("trace", "adding device 00:01.00.00"));
}

// An architecture that is not recognised does not stop the module from opening; callers must
// expect an empty string.
TEST_F(DeviceTest, UnknownArchitectureLeavesItEmpty) {
  ScopedSession session(one_device(R"(, "arch": "QV900")"));
  EXPECT_EQ(qit::Device(qit::DeviceID("0000:01:00.0")).get_device_arch(), "");
}

TEST_F(DeviceTest, OpeningFailureNamesTheLocation) {
  ScopedSession session(one_device(R"(, "faults": {"open_fails": true})"));
  try {
    qit::Device device(qit::DeviceID("0000:01:00.0"));
    FAIL() << "opened";
  } catch (const CantCreateDevice& e) {
    // The message is the location alone, in the form used by the trace line rather than that of
    // id().
    EXPECT_STREQ(e.what(), "00:01.00.00");
  }
}

TEST_F(DeviceTest, AveragesTheSamplesOneSecondApart) {
  ScopedSession session("", 100);
  qit::Device device(qit::DeviceID("0000:01:00.0"));

  auto reading = device.get_temperature(5);
  // Five samples have four gaps between them, so there is no sleep before the first or after the
  // last.
  EXPECT_EQ(clock_->sleeps, 4);
  EXPECT_NEAR(reading.average, session.temperature("0000:01:00.0"), 0.5);
  // The average is the mean of the two sensor values in the same reading, so the three fields must
  // agree with each other.
  EXPECT_FLOAT_EQ(reading.average, (reading.ts0 + reading.ts1) * 0.5f);
  EXPECT_GT(reading.power, 0.f);
  // Current is derived from power, not measured separately: 2 W would give about 0.61 A.
  EXPECT_FLOAT_EQ(reading.current, reading.power / 3.3f);
  EXPECT_TRUE(reading.has_power);
  EXPECT_EQ(reading.device_id, "0000:01:00.0");
}

TEST_F(DeviceTest, OneSampleDoesNotSleepAndNoneStillMeasuresPower) {
  ScopedSession session;
  qit::Device device(qit::DeviceID("0000:01:00.0"));

  // A single sample has no gap to wait for.
  device.get_temperature(1);
  EXPECT_EQ(clock_->sleeps, 0);

  auto reading = device.get_temperature(0);
  // Dividing by zero samples would give NaN, which compares unequal to 0 and would fail here.
  EXPECT_EQ(reading.ts0, 0.f);
  EXPECT_EQ(reading.ts1, 0.f);
  EXPECT_GT(reading.power, 0.f);
}

TEST_F(DeviceTest, FailedSensorReadsRaiseTheirErrors) {
  ScopedSession session(
      one_device(R"(, "faults": {"temperature_fails_after_s": 0, "power_fails_after_s": 0})"));
  qit::Device device(qit::DeviceID("0000:01:00.0"));
  // Both sensors fail in this session, yet the temperature error is the one that surfaces from a
  // full reading.
  EXPECT_THROW(device.get_temperature(1), TemperatureReadFailed);
  EXPECT_THROW(device.get_power(), PowerReadFailed);
}

TEST_F(DeviceTest, FailedPowerReadReleasesTheOutputLockAndStreams) {
  ScopedSession session(one_device(R"(, "faults": {"power_fails_after_s": 0})"));
  qit::Device device(qit::DeviceID("0000:01:00.0"));
  // The links name what descriptors 1 and 2 currently point to, so a redirection left behind by
  // the failed read would show as a different target.
  const auto stdout_before = std::filesystem::read_symlink("/proc/self/fd/1");
  const auto stderr_before = std::filesystem::read_symlink("/proc/self/fd/2");

  EXPECT_THROW(device.get_power(), PowerReadFailed);

  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/1"), stdout_before);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/2"), stderr_before);
  // Tried from a second thread because a lock that its owner may take again would not reveal the
  // problem on this one.
  std::thread other([] { qit::OutputLockGuard lock; });  // would hang if the lock were kept
  other.join();
}

TEST_F(DeviceTest, ThrottlingSwitchReachesTheModule) {
  ScopedSession session;
  qit::Device device(qit::DeviceID("0000:01:00.0"));
  // Throttling must start switched on, or switching it off below would prove nothing.
  ASSERT_TRUE(device.get_throttling_state());

  device.set_throttling_state(false);
  // Checked in the simulator as well as through the device, so a value merely remembered by the
  // device object would not pass.
  EXPECT_FALSE(session.throttling("0000:01:00.0"));
  EXPECT_FALSE(device.get_throttling_state());
  device.set_throttling_state(true);
  EXPECT_TRUE(session.throttling("0000:01:00.0"));
}

TEST_F(DeviceTest, CurrentMonitoringFollowsTheSensor) {
  // The two modules differ in location and sensor only, so the answer has to come from the module
  // that was opened.
  ScopedSession session(R"({"devices": [{"location": "0000:01:00.0", "ina231": false},
                                         {"location": "0000:02:00.0", "ina231": true}]})");
  EXPECT_FALSE(qit::Device(qit::DeviceID("0000:01:00.0")).is_INA_supported());
  EXPECT_TRUE(qit::Device(qit::DeviceID("0000:02:00.0")).is_INA_supported());
}

TEST_F(DeviceTest, ReadsTheLinkFromThePciTree) {
  // The four values all differ, so reading the wrong file would be noticed; the speeds are the
  // leading numbers of their texts, 2.5 and 8.0.
  ScopedSession session(one_device(
      R"(, "link": {"speed": "2.5 GT/s PCIe", "width": 2, "max_speed": "8.0 GT/s PCIe", "max_width": 4})"));
  qit::Device device(qit::DeviceID("0000:01:00.0"));
  EXPECT_FLOAT_EQ(device.get_pci_value(PciValue::current_link_speed), 2.5f);
  EXPECT_FLOAT_EQ(device.get_pci_value(PciValue::current_link_width), 2.f);
  EXPECT_FLOAT_EQ(device.get_pci_value(PciValue::max_link_speed), 8.f);
  EXPECT_FLOAT_EQ(device.get_pci_value(PciValue::max_link_width), 4.f);
}

TEST_F(DeviceTest, MissingLinkFileNamesItsPath) {
  ScopedSession session;
  qit::Device device(qit::DeviceID("0000:01:00.0"));
  const auto path = session.dir() / "pci/devices/0000:01:00.0/current_link_width";
  // Removed after the device was opened, which shows that the file is read at the time of the call
  // and not kept from opening.
  std::filesystem::remove(path);
  try {
    device.get_pci_value(PciValue::current_link_width);
    FAIL() << "read a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open file: " + path.string());
  }
  // One missing file does not affect the others.
  EXPECT_FLOAT_EQ(device.get_pci_value(PciValue::current_link_speed), 8.f);
}

TEST_F(DeviceTest, CopiesShareTheOpenModule) {
  ScopedSession session;
  qit::Device device(qit::DeviceID("0000:01:00.0"));
  qit::Device copy = device;
  // Copying a Device does not open the module again: both objects hand out the same handle.
  EXPECT_EQ(copy.get(), device.get());
}

}  // namespace
