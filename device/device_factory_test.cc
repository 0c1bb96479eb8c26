/*
 * Checks scanning, selection and opening against a simulated bus. A test describes the bus in
 * JSON, keeps it in a ScopedSession for the length of its body, and only then calls the factory.
 * The fixture captures the log, which lets a refused selection be shown to have opened no module
 * at all rather than just to have raised.
 */
#include "device/device_factory.h"

#include <gtest/gtest.h>

#include "app/errors.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"

namespace {

using quarvelsim::testing::ScopedSession;

// Listed out of ascending order, so a sorted result cannot come from the scan order alone.
const char* kThreeDevices = R"({"devices": [{"location": "0000:02:00.0"},
                                             {"location": "0000:01:00.1"},
                                             {"location": "0000:01:00.0"}]})";

std::vector<qit::DeviceID> ids(std::initializer_list<const char*> texts) {
  std::vector<qit::DeviceID> result;
  for (const char* text : texts) result.emplace_back(std::string(text));
  return result;
}

std::vector<std::string> opened_ids(std::vector<qit::Device>& devices) {
  std::vector<std::string> result;
  for (auto& device : devices) result.push_back(device.id());
  return result;
}

class DeviceFactoryTest : public ::testing::Test {
 protected:
  bool any_device_added() {
    for (const auto& line : log_.sink().lines()) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test.
      if (line.rfind("trace adding device", 0) == 0) return true;
    }
    return false;
  }

  qit::testing::LogCapture log_;
  DeviceFactory factory_;
};

TEST_F(DeviceFactoryTest, ScanReportsEveryModule) {
  ScopedSession session(kThreeDevices);
  EXPECT_EQ(factory_.scan_devices().size(), 3u);
}

TEST_F(DeviceFactoryTest, OpensTheSelectionInAscendingOrderAndSortsIt) {
  ScopedSession session(kThreeDevices);
  // Given in descending order, to show that both the opened modules and the caller's vector end up
  // sorted.
  auto selected = ids({"0000:02:00.0", "0000:01:00.0"});

  auto devices = factory_.get_devices(selected);

  EXPECT_EQ(opened_ids(devices), (std::vector<std::string>{"0000:01:00.0", "0000:02:00.0"}));
  EXPECT_EQ(selected, ids({"0000:01:00.0", "0000:02:00.0"}));
}

TEST_F(DeviceFactoryTest, EmptySelectionMeansEveryModule) {
  ScopedSession session(kThreeDevices);
  std::vector<qit::DeviceID> selected;

  auto devices = factory_.get_devices(selected);

  EXPECT_EQ(opened_ids(devices),
            (std::vector<std::string>{"0000:01:00.0", "0000:01:00.1", "0000:02:00.0"}));
  EXPECT_EQ(selected, ids({"0000:01:00.0", "0000:01:00.1", "0000:02:00.0"}));
}

struct WrongSelection {
  const char* name;
  std::vector<qit::DeviceID> selected;
  // GoogleTest finds this through argument-dependent lookup and prints the case name instead of
  // the raw contents.
  friend void PrintTo(const WrongSelection& c, std::ostream* os) { *os << c.name; }
};

class DeviceFactoryWrongSelection : public DeviceFactoryTest,
                                    public ::testing::WithParamInterface<WrongSelection> {};

TEST_P(DeviceFactoryWrongSelection, OpensNothing) {
  ScopedSession session(kThreeDevices);
  // Copied because get_devices sorts its argument in place, while the parameter is const.
  auto selected = GetParam().selected;
  try {
    factory_.get_devices(selected);
    FAIL() << "accepted";
  } catch (const NoDeviceFound& e) {
    EXPECT_STREQ(e.what(), "No Device Found");
  }
  // Both cases include a module that is present, so this shows that the check comes before the
  // first opening, not part of the way through.
  EXPECT_FALSE(any_device_added());
}

// Each case selects 2 entries of which the scan can match only 1: one location is missing, or the
// same one is asked for twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFactoryWrongSelection,
    ::testing::Values(WrongSelection{"Absent", ids({"0000:01:00.0", "0000:03:00.0"})},
                      WrongSelection{"Repeated", ids({"0000:01:00.0", "0000:01:00.0"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFactoryTest, NoModuleIsNoDeviceFound) {
  ScopedSession session(R"({"devices": []})");
  std::vector<qit::DeviceID> selected;
  // An empty bus is still a successful scan, so scan_devices returns an empty list and only
  // get_devices raises.
  EXPECT_TRUE(factory_.scan_devices().empty());
  EXPECT_THROW(factory_.get_devices(selected), NoDeviceFound);
}

TEST_F(DeviceFactoryTest, FailedScanSaysSo) {
  ScopedSession session(R"({"scan_fails": true})");
  try {
    factory_.scan_devices();
    FAIL() << "scanned";
  } catch (const NoDeviceFound& e) {
    // The added detail tells a failed scan apart from a bus without the selected modules, which
    // gives the bare message.
    EXPECT_STREQ(e.what(), "No Device Found: Can't find devices");
  }
}

}  // namespace
