// The catalogue of tests: each row's names are its own, and each row makes its own tester.
#include "testers/test_catalogue.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/config.h"
#include "device/device_factory.h"
#include "testers/tester.h"
#include "tests/support/log_capture.h"

namespace {

// Nothing is scanned or opened: making a tester does not touch a module.
class NoModules : public IDeviceFactory {
 public:
  // ADD_FAILURE marks the test as failed but lets it go on, which a function returning a value
  // needs: the fatal FAIL works only in void functions.
  std::vector<qit::DeviceID> scan_devices() override {
    ADD_FAILURE() << "a tester made with modules scanned the host";
    return {};
  }
  std::vector<qit::Device> get_devices(std::vector<qit::DeviceID>&) override {
    ADD_FAILURE() << "a tester opened a module when it was made";
    return {};
  }
};

// Catches a row whose make was paired with the wrong names: the tester's own name() must equal the
// row's display name exactly, case included.
TEST(TestCatalogue, EachRowMakesTheTesterOfItsDisplayName) {
  qit::testing::LogCapture log;
  const qit::Config config;
  // One device is listed because the Tester constructor scans the host when its list is empty,
  // which NoModules reports as a failure.
  const TesterInputs inputs{config, {qit::DeviceID("0000:01:00.0")}, std::make_shared<NoModules>()};
  for (const auto& row : test_catalogue()) {
    SCOPED_TRACE(row.key);
    const auto tester = row.make(inputs);
    ASSERT_NE(tester, nullptr);
    EXPECT_EQ(tester->name(), row.display_name);
  }
}

TEST(TestCatalogue, NoTwoRowsShareAKindOrAName) {
  std::set<TestKind> kinds;
  std::set<std::string> keys, display_names, record_types, json_keys;
  for (const auto& row : test_catalogue()) {
    SCOPED_TRACE(row.key);
    // The second member of insert's result is false when the value was already in the set, so a
    // duplicate fails on the later of the two rows.
    EXPECT_TRUE(kinds.insert(row.kind).second);
    EXPECT_TRUE(keys.insert(row.key).second);
    EXPECT_TRUE(display_names.insert(row.display_name).second);
    EXPECT_TRUE(record_types.insert(row.record_type).second);
    EXPECT_TRUE(json_keys.insert(row.json_key).second);
  }
  // One row for each enumerator of TestKind; adding a test means raising this number.
  EXPECT_EQ(test_catalogue().size(), 8u);
}

TEST(TestCatalogue, FindsARowByKindAndByRecordType) {
  for (const auto& row : test_catalogue()) {
    SCOPED_TRACE(row.key);
    // Addresses are compared, not contents, so the lookup must return the table's own row.
    EXPECT_EQ(&test_row(row.kind), &row);
    EXPECT_EQ(row_of_record(row.record_type), &row);
  }
  EXPECT_EQ(row_of_record("fake"), nullptr);
  EXPECT_EQ(row_of_record(""), nullptr);
}

}  // namespace
