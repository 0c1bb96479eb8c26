/*
 * Exercises the runtime's public entry points against simulated sessions: scanning, opening,
 * identity, sensors, throttling and injected faults. A test describes its platform as JSON in a
 * ScopedSession, opens modules by location, and compares what the device reports with what the
 * session itself says. The current session is found through an environment variable, so scans and
 * opens follow whichever ScopedSession is in force, while an opened device stays with its own.
 */
#include <quarvelrt/quarvelrt.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "sim/model/session.h"
#include "sim/testing/scoped_session.h"

namespace quarvelsim {
namespace {

using namespace quarvelrt;
using testing::ScopedSession;

// Every failure becomes a null pointer, so tests that care about the reason cannot learn it from
// here.
std::unique_ptr<Device> open(const std::string& location) {
  quarvel_pcie_device_info_t info{};
  std::sscanf(location.c_str(), "%x:%x:%x.%x", &info.domain, &info.bus, &info.device, &info.func);
  auto device = Device::create_pcie(info);
  if (!device) return nullptr;
  return device.release();
}

// A failed scan gives the same empty list as a session without modules; tests of failure call
// scan_pcie directly.
std::vector<std::string> scanned_locations() {
  std::vector<std::string> out;
  auto scanned = Device::scan_pcie();
  if (!scanned) return out;
  for (const auto& info : *scanned) {
    // A location such as "0001:00:1f.7" takes 12 characters and a terminator, so it fits with room
    // to spare.
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", info.domain, info.bus, info.device,
                  info.func);
    out.push_back(text);
  }
  return out;
}

TEST(RuntimeTest, ScanFailsOutsideASession) {
  const char* saved = std::getenv(SESSION_ENV);
  // Copied before the variable is unset, because the pointer from getenv may not survive that.
  const std::string value = saved ? saved : "";
  ::unsetenv(SESSION_ENV);
  auto scanned = Device::scan_pcie();
  EXPECT_FALSE(scanned);
  EXPECT_NE(scanned.status(), QUARVEL_SUCCESS);
  // Put back only if it was set, so later tests find the environment as it was.
  if (saved) ::setenv(SESSION_ENV, value.c_str(), 1);
}

TEST(RuntimeTest, ScanListsTheModulesInBusOrder) {
  // Listed out of order on purpose: the scan has to sort by domain, then bus, to give the expected
  // list.
  ScopedSession session(R"({"devices": [{"location": "0000:05:00.0"}, {"location": "0000:01:00.1"},
                                         {"location": "0001:00:1f.7"}]})");
  EXPECT_EQ(scanned_locations(),
            (std::vector<std::string>{"0000:01:00.1", "0000:05:00.0", "0001:00:1f.7"}));
}

TEST(RuntimeTest, ScanFailsWhenTheHostSaysSo) {
  ScopedSession session(R"({"scan_fails": true})");
  EXPECT_FALSE(Device::scan_pcie());
}

TEST(RuntimeTest, OpenedModuleTellsItsIdentity) {
  ScopedSession session(R"({"devices": [{"location": "0000:01:00.0", "product_name": "Module One",
                                         "serial": "SN-0001"}]})");
  auto device = open("0000:01:00.0");
  ASSERT_TRUE(device);
  auto identity = device->identify();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_architecture, QUARVEL_ARCH_QV100);
  EXPECT_STREQ(identity->serial_number, "SN-0001");
  // The length counts the seven characters of "SN-0001" without a terminator.
  EXPECT_EQ(identity->serial_number_length, 7);
  EXPECT_STREQ(identity->product_name, "Module One");
  EXPECT_EQ(*device->get_dev_id(), "0000:01:00.0");
  EXPECT_EQ(*device->get_default_streams_interface(), QUARVEL_STREAM_INTERFACE_PCIE);
  EXPECT_EQ(device->test_chip_memories(), QUARVEL_SUCCESS);
}

struct ArchCase {
  const char* name;
  const char* arch;
  std::uint32_t code;
  // Lets a failing row show up by its name and not as raw bytes.
  friend void PrintTo(const ArchCase& row, std::ostream* out) { *out << row.name; }
};

class ArchitectureTest : public ::testing::TestWithParam<ArchCase> {};

TEST_P(ArchitectureTest, IdentityCarriesTheArchitectureCode) {
  // The JSON is put together around the row's architecture name, which must not contain characters
  // that need escaping.
  ScopedSession session(std::string(R"({"devices": [{"location": "0000:01:00.0", "arch": ")") +
                        GetParam().arch + "\"}]}");
  auto device = open("0000:01:00.0");
  ASSERT_TRUE(device);
  EXPECT_EQ(static_cast<std::uint32_t>(device->identify()->device_architecture), GetParam().code);
}

// The last row shows that a name the model does not know still opens and reports code 0. The
// closing function gives each row its readable test name.
INSTANTIATE_TEST_SUITE_P(Rows, ArchitectureTest,
                         ::testing::Values(ArchCase{"Qv100", "QV100", 1},
                                           ArchCase{"Qv100l", "QV100L", 2},
                                           ArchCase{"Unknown", "QV900", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeTest, LongNamesAreCutToTheirFields) {
  ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "serial": "0123456789ABCDEFXYZ"}]})");
  auto identity = open("0000:01:00.0")->identify();
  // The serial has 19 characters and the field holds 16, so "XYZ" is dropped. A full field has no
  // terminator, hence the string is built from an explicit length.
  EXPECT_EQ(identity->serial_number_length, QUARVEL_SERIAL_NUMBER_MAX_LENGTH);
  EXPECT_EQ(std::string(identity->serial_number, QUARVEL_SERIAL_NUMBER_MAX_LENGTH),
            "0123456789ABCDEF");
}

TEST(RuntimeTest, CurrentMonitoringFollowsTheIna231) {
  ScopedSession session(R"({"devices": [{"location": "0000:01:00.0"},
                                         {"location": "0000:02:00.0", "ina231": false}]})");
  EXPECT_TRUE(open("0000:01:00.0")
                  ->get_extended_device_information()
                  ->supported_features.current_monitoring);
  EXPECT_FALSE(open("0000:02:00.0")
                   ->get_extended_device_information()
                   ->supported_features.current_monitoring);
}

TEST(RuntimeTest, OpeningAnAbsentOrBrokenModuleFails) {
  ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "faults": {"open_fails": true}}]})");
  // The first module exists but refuses to open, the second is not in the session.
  EXPECT_EQ(open("0000:01:00.0"), nullptr);
  EXPECT_EQ(open("0000:02:00.0"), nullptr);
}

TEST(RuntimeTest, IdleModuleReadsItsSettledTemperatureWithTwoCloseSensors) {
  ScopedSession session("", 1000);
  auto device = open("0000:01:00.0");
  const double die = session.temperature("0000:01:00.0");
  // Start values beyond any reading, so the first pass replaces both.
  float low = 1000;
  float high = -1000;
  for (int i = 0; i < 15; ++i) {
    auto reading = device->get_chip_temperature();
    ASSERT_TRUE(reading);
    EXPECT_NEAR(reading->ts0_temperature, die, 0.3);
    EXPECT_NEAR(reading->ts1_temperature, die, 0.3);
    // The sensors lie on either side of the die temperature, and their noise is too small to swap
    // them in any reading.
    EXPECT_LT(reading->ts0_temperature, reading->ts1_temperature);
    low = std::min(low, reading->ts0_temperature);
    high = std::max(high, reading->ts0_temperature);
  }
  // The 0.3 tolerance above covers offset and noise together; this narrower bound is for the noise
  // of one sensor alone.
  EXPECT_LT(high - low, 0.1);
}

TEST(RuntimeTest, PowerOfAnIdleModuleIsItsIdlePower) {
  ScopedSession session;
  auto device = open("0000:01:00.0");
  auto power =
      device->power_measurement(QUARVEL_DVM_OPTIONS_AUTO, QUARVEL_POWER_MEASUREMENT_TYPES_AUTO);
  ASSERT_TRUE(power);
  EXPECT_NEAR(*power, session.power("0000:01:00.0"), 0.01);
  // Keeps the comparison above from passing with both values at zero.
  EXPECT_GT(*power, 0.5);
}

TEST(RuntimeTest, ThrottlingIsOnAtFirstAndEveryOpenerSeesItsSwitch) {
  ScopedSession session;
  auto first = open("0000:01:00.0");
  auto second = open("0000:01:00.0");
  EXPECT_TRUE(*first->get_throttling_state());
  EXPECT_EQ(first->set_throttling_state(false), QUARVEL_SUCCESS);
  // The switch lives in the session and not in the opened object, so the second opener sees it at
  // once, while the neighbouring module keeps its own.
  EXPECT_FALSE(*second->get_throttling_state());
  EXPECT_FALSE(session.throttling("0000:01:00.0"));
  EXPECT_TRUE(session.throttling("0000:02:00.0"));
  second->set_throttling_state(true);
  EXPECT_TRUE(*first->get_throttling_state());
}

TEST(RuntimeTest, HealthInformationCarriesTheThresholds) {
  ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "orange_c": 87, "red_c": 97}]})");
  auto health = open("0000:01:00.0")->get_health_information();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->orange_temperature_threshold, 87);
  EXPECT_EQ(health->red_temperature_threshold, 97);
}

TEST(RuntimeTest, HealthInformationFailsOnAModuleWithThatFault) {
  ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "faults": {"health_info_fails": true}}]})");
  // The module opens normally; only this query fails.
  EXPECT_EQ(open("0000:01:00.0")->get_health_information().status(), QUARVEL_FW_CONTROL_FAILURE);
}

TEST(RuntimeTest, SensorReadsFailFromTheirFaultsSecondOn) {
  ScopedSession session(R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"temperature_fails_after_s": 30, "power_fails_after_s": 60}}]})",
                        100);
  auto device = open("0000:01:00.0");
  auto power = [&] {
    return device->power_measurement(QUARVEL_DVM_OPTIONS_AUTO,
                                     QUARVEL_POWER_MEASUREMENT_TYPES_AUTO);
  };
  // If the setup had already used up thirty seconds of session time, the successful reads below
  // could not be expected.
  ASSERT_LT(session.elapsed(), 30);
  EXPECT_TRUE(device->get_chip_temperature());
  EXPECT_TRUE(power());
  // Sleeps only what is left up to the mark. A fault counts from its second inclusive, so a read
  // at exactly 30 fails already.
  session.sleep_for(30 - session.elapsed());
  EXPECT_FALSE(device->get_chip_temperature());
  // Between 30 and 60 only the temperature has failed, which shows that the two faults run
  // independently.
  EXPECT_TRUE(power());
  session.sleep_for(60 - session.elapsed());
  EXPECT_FALSE(power());
}

TEST(RuntimeTest, TwoSessionsSideBySideNeverSeeEachOthersModules) {
  ScopedSession first(R"({"devices": [{"location": "0000:01:00.0"}]})");
  auto in_first = open("0000:01:00.0");
  {
    // While it lives, this session is the one that scans and opens find; the scan after the block
    // shows the first one in force again.
    ScopedSession second(
        R"({"devices": [{"location": "0000:01:00.0"}, {"location": "0000:03:00.0"}]})");
    EXPECT_EQ(scanned_locations(), (std::vector<std::string>{"0000:01:00.0", "0000:03:00.0"}));
    auto in_second = open("0000:01:00.0");
    in_second->set_throttling_state(false);
    EXPECT_FALSE(second.throttling("0000:01:00.0"));
    // Both sessions have a module at this location, so a mix-up between them would show here.
    EXPECT_TRUE(first.throttling("0000:01:00.0"));
    EXPECT_TRUE(
        *in_first->get_throttling_state());  // a module stays in the session it was opened in
  }
  EXPECT_EQ(scanned_locations(), (std::vector<std::string>{"0000:01:00.0"}));
}

TEST(RuntimeTest, ModuleOfARemovedSessionReportsFailures) {
  // Declared outside the block so that the device outlives its session. Its calls must then return
  // a failure instead of throwing.
  std::unique_ptr<Device> device;
  {
    ScopedSession session;
    device = open("0000:01:00.0");
  }
  EXPECT_FALSE(device->get_chip_temperature());
  EXPECT_FALSE(device->get_throttling_state());
}

}  // namespace
}  // namespace quarvelsim
