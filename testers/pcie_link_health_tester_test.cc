// The link health verdict from the counts of each test, and the tester's looks at the modules
// around the tests with a scripted reader and a clock the test moves.
#include "testers/pcie_link_health_tester.h"

#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/clock.h"
#include "device/device_factory.h"
#include "tests/support/log_capture.h"
#include "tests/support/tester_records.h"

namespace {

// Both locations are also spelled out inside the expected failure and log texts below, so a change
// to either constant has to be made in those strings too.
const std::string kModule = "0000:01:00.0";
const std::string kPort = "0000:00:01.0";

// Keeps the kernel's text next to the number parsed from it, so a test can use the "8.0 GT/s PCIe"
// and "8 GT/s" spellings alike and still have a speed to compare.
qit::LinkState link(const char* speed, unsigned width) {
  return {std::string(speed), qit::link_speed_gts(speed), width};
}

// Sets all three fields, so a 0 passed here is a counted zero and not an absent counter.
AerDelta counts(std::uint64_t correctable, std::uint64_t nonfatal, std::uint64_t fatal) {
  return {correctable, nonfatal, fatal};
}

// The two link arguments default to the same state, so a row about error counts cannot also
// produce a link finding. Rows about the link pass both states themselves.
LinkHealthTestRun run_of(const char* test, double minutes, AerDelta module, AerDelta port,
                         qit::LinkState before = link("8.0 GT/s PCIe", 4),
                         qit::LinkState after = link("8.0 GT/s PCIe", 4)) {
  return {test, minutes, module, port, before, after};
}

// One row of the verdict table. The limit is in correctable errors per minute of load, and an
// empty list of failures means the tests pass.
struct VerdictCase {
  const char* name;
  std::vector<LinkHealthTestRun> tests;
  double limit;
  std::vector<std::string> failures;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of VerdictCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const VerdictCase& row, std::ostream* out) {
  *out << row.name;
}

class Verdict : public ::testing::TestWithParam<VerdictCase> {};

// Compares the whole list, so a missing, extra or reordered finding fails the row just as a
// changed word does.
TEST_P(Verdict, NamesTheTestAndWhatWasCounted) {
  const auto& row = GetParam();
  EXPECT_EQ(link_health_failures(row.tests, kModule, kPort, LinkHealthParameters{row.limit}),
            row.failures);
}

// Counters that were read and did not move, as opposed to kUnknown, whose fields hold no value.
// Both pass, but they reach the verdict as different inputs.
const AerDelta kNone = counts(0, 0, 0);
const AerDelta kUnknown = {};

// The rate is errors over minutes, with shorter tests counted as one minute: 12 in 3 minutes is
// 4.0, while 2 in 0.1 minutes is 2.0 and not 20. Only a rate above the limit fails, so 10 in 10
// minutes passes at limit 1. The text gains a decimal where one would hide the excess: 101 in 100
// minutes reads 1.01, not 1.0. A single non-fatal or fatal error fails whatever the limit. The
// last row fixes the order within a test: errors first, then the link.
INSTANTIATE_TEST_SUITE_P(
    Table, Verdict,
    ::testing::Values(
        VerdictCase{"NothingCountedPasses",
                    {run_of("PCIe Throughput Test", 0.2, kNone, kNone),
                     run_of("Thermal Stress Test", 60, kNone, kNone)},
                    1,
                    {}},
        VerdictCase{"CountersNotPublishedPass",
                    {run_of("Thermal Stress Test", 60, kUnknown, kUnknown)},
                    1,
                    {}},
        VerdictCase{"CorrectableAtThePortAboveTheLimit",
                    {run_of("PCIe Throughput Test", 3, kNone, counts(12, 0, 0))},
                    1,
                    {"12 correctable errors at port 0000:00:01.0 during the PCIe Throughput Test "
                     "(4.0 per minute of load, limit 1)"}},
        VerdictCase{"CorrectableAtTheModuleAboveTheLimit",
                    {run_of("Thermal Stress Test", 10, counts(25, 0, 0), kNone)},
                    2,
                    {"25 correctable errors at 0000:01:00.0 during the Thermal Stress Test "
                     "(2.5 per minute of load, limit 2)"}},
        VerdictCase{"CorrectableAtTheLimitPass",
                    {run_of("Thermal Stress Test", 10, counts(10, 0, 0), counts(10, 0, 0))},
                    1,
                    {}},
        VerdictCase{"RateJustAboveTheLimitReadsAboveIt",
                    {run_of("Thermal Stress Test", 100, counts(101, 0, 0), kNone)},
                    1,
                    {"101 correctable errors at 0000:01:00.0 during the Thermal Stress Test "
                     "(1.01 per minute of load, limit 1)"}},
        VerdictCase{"AShortTestCountsAsAMinute",
                    {run_of("PCIe Configuration", 0.01, counts(1, 0, 0), kNone),
                     run_of("PCIe Throughput Test", 0.1, counts(2, 0, 0), kNone)},
                    1,
                    {"2 correctable errors at 0000:01:00.0 during the PCIe Throughput Test "
                     "(2.0 per minute of load, limit 1)"}},
        VerdictCase{"ALimitOfZeroAllowsNone",
                    {run_of("Performance test", 4, kNone, counts(1, 0, 0))},
                    0,
                    {"1 correctable error at port 0000:00:01.0 during the Performance test "
                     "(0.2 per minute of load, limit 0)"}},
        VerdictCase{"OneNonFatalErrorFails",
                    {run_of("PCIe Throughput Test", 0.2, kNone, kNone),
                     run_of("Thermal Stress Test", 60, counts(0, 1, 0), kNone)},
                    1,
                    {"1 non-fatal error at 0000:01:00.0 during the Thermal Stress Test"}},
        VerdictCase{"FatalErrorsAtThePortFail",
                    {run_of("Over Current Test", 30, kNone, counts(0, 0, 2))},
                    1,
                    {"2 fatal errors at port 0000:00:01.0 during the Over Current Test"}},
        VerdictCase{"SlowerLinkFails",
                    {run_of("Thermal Stress Test", 60, kNone, kNone, link("8.0 GT/s PCIe", 4),
                            link("2.5 GT/s PCIe", 1))},
                    1,
                    {"link dropped from 8.0 GT/s x4 to 2.5 GT/s x1 during the Thermal Stress "
                     "Test"}},
        VerdictCase{
            "NarrowerLinkOfAnOlderKernelFails",
            {run_of("Performance test", 4, kNone, kNone, link("8 GT/s", 4), link("8 GT/s", 2))},
            1,
            {"link dropped from 8 GT/s x4 to 8 GT/s x2 during the Performance test"}},
        VerdictCase{"FasterLinkPasses",
                    {run_of("Performance test", 4, kNone, kNone, link("2.5 GT/s PCIe", 1),
                            link("8.0 GT/s PCIe", 4))},
                    1,
                    {}},
        VerdictCase{"UnreadableLinkIsNoDrop",
                    {run_of("Performance test", 4, kNone, kNone, link("8.0 GT/s PCIe", 4),
                            qit::LinkState{})},
                    1,
                    {}},
        VerdictCase{"EveryFindingInTestOrder",
                    {run_of("PCIe Throughput Test", 0.2, counts(0, 0, 1), kNone),
                     run_of("Thermal Stress Test", 60, counts(0, 1, 0), counts(120, 0, 0),
                            link("8.0 GT/s PCIe", 4), link("8.0 GT/s PCIe", 1))},
                    1,
                    {"1 fatal error at 0000:01:00.0 during the PCIe Throughput Test",
                     "1 non-fatal error at 0000:01:00.0 during the Thermal Stress Test",
                     "120 correctable errors at port 0000:00:01.0 during the Thermal Stress Test "
                     "(2.0 per minute of load, limit 1)",
                     "link dropped from 8.0 GT/s x4 to 8.0 GT/s x1 during the Thermal Stress "
                     "Test"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A clock the test moves by hand.
class ManualClock : public qit::Clock {
 public:
  double now() override { return now_; }
  // Returns at once and only advances the time, so code that waits through this clock costs no
  // real time.
  void sleep_for(double seconds) override { now_ += seconds; }
  // Public so that run_test can move it directly. The tests check only differences between two
  // times, never this starting value.
  double now_ = 1'800'000'000;
};

// What the reader gives for each module: the next reading of its script, or the last one again.
class ScriptedReader {
 public:
  // Readings are handed out in the order they were added, so a test must add them in the order the
  // tester will look.
  void add(const std::string& location, qit::LinkHealth health) {
    script_[location].push_back(std::move(health));
  }
  // With readings A, B and C, successive calls give A, B, C, C and so on. A test that adds a
  // single reading therefore describes a module that never changes. A location without a script
  // makes at() throw instead of yielding an empty reading.
  qit::LinkHealth operator()(const std::string& location) {
    auto& readings = script_.at(location);
    ++reads_[location];
    // Must be a copy: pop_front destroys the element that a reference would still point to.
    const qit::LinkHealth health = readings.front();
    if (readings.size() > 1) readings.pop_front();
    return health;
  }
  int reads(const std::string& location) { return reads_[location]; }

 private:
  std::map<std::string, std::deque<qit::LinkHealth>> script_;
  std::map<std::string, int> reads_;
};

// The numbers are running totals, not increases; the tester takes the difference of two readings.
// The port's non-fatal and fatal totals are fixed at 0 and its last member is left empty, so only
// its correctable errors can vary.
qit::LinkHealth reading(std::uint64_t correctable, std::uint64_t nonfatal, std::uint64_t fatal,
                        std::uint64_t port_correctable, qit::LinkState state) {
  qit::LinkHealth health;
  health.counts = {correctable, nonfatal, fatal};
  health.link = std::move(state);
  health.port = qit::PortHealth{kPort, {port_correctable, 0, 0}, {}};
  return health;
}

class LinkHealthTester : public ::testing::Test {
 protected:
  void SetUp() override { qit::set_clock(clock_); }
  // The clock is global to the program, so it is taken out again to keep this test's time from
  // reaching later tests.
  void TearDown() override { qit::set_clock(nullptr); }

  // The reader passed on refers to this fixture's reader_ and does not copy it, so the read counts
  // stay visible to the test. The tester must therefore not outlive the fixture; each test holds
  // it in a local variable.
  std::unique_ptr<PcieLinkHealthTester> tester(std::vector<std::string> locations,
                                               double limit = 1) {
    std::vector<qit::DeviceID> ids;
    for (const auto& location : locations) ids.emplace_back(location);
    return std::make_unique<PcieLinkHealthTester>(
        ids, LinkHealthParameters{limit}, std::make_shared<DeviceFactory>(),
        [this](const std::string& location) { return reader_(location); });
  }
  // One test of `minutes` as the driver runs it.
  void run_test(PcieLinkHealthTester& watcher, const std::string& test, double minutes) {
    // The clock has to move between the two calls, as that gap is the test's recorded length: 0.5
    // minutes moves it by 30 seconds.
    watcher.test_starting(test);
    clock_->now_ += minutes * 60;
    watcher.test_ended(test);
  }

  qit::testing::LogCapture log_;
  // Held by its own type, not as a qit::Clock, so that run_test can reach now_.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ScriptedReader reader_;
  Result result_;
};

// The module's correctable total goes 100, 100, 103 and the port's 40, 40, 52, giving 0 and 0 for
// the first test and 3 and 12 for the second. Over 3 minutes that is 1.0 and 4.0 per minute, so
// only the port exceeds the limit of 1. The 3 non-fatal errors present from the start belong to no
// test and do not fail the module.
TEST_F(LinkHealthTester, RecordsTheCountsOfEachTestAtTheModuleAndItsPort) {
  const auto healthy = link("8.0 GT/s PCIe", 4);
  reader_.add(kModule, reading(100, 3, 0, 40, healthy));  // before the first test
  reader_.add(kModule, reading(100, 3, 0, 40, healthy));  // after the throughput test
  reader_.add(kModule, reading(103, 3, 0, 52, healthy));  // after the stress test
  auto watcher = tester({kModule});
  run_test(*watcher, "PCIe Throughput Test", 0.5);
  run_test(*watcher, "Thermal Stress Test", 3);
  EXPECT_FALSE(watcher->run(result_));

  const auto records = qit::testing::records_as<LinkHealthTestResult>(result_);
  // An assertion that ends the test, because the next line indexes the list.
  ASSERT_EQ(records.size(), 1u);
  const auto& record = *records[0];
  EXPECT_EQ(record.test_type, "PCIe Link Health");
  EXPECT_EQ(record.counters, "available");
  EXPECT_EQ(record.port, kPort);
  ASSERT_EQ(record.tests.size(), 2u);
  EXPECT_EQ(record.tests[0].test_name, "PCIe Throughput Test");
  EXPECT_DOUBLE_EQ(record.tests[0].minutes, 0.5);
  EXPECT_EQ(record.tests[0].module.correctable, 0u);
  EXPECT_EQ(record.tests[1].module.correctable, 3u);  // 1.0 per minute: at the limit
  EXPECT_EQ(record.tests[1].module.nonfatal, 0u);
  EXPECT_EQ(record.tests[1].port->correctable, 12u);
  EXPECT_DOUBLE_EQ(record.tests[1].minutes, 3);
  EXPECT_EQ(record.pass_fail, "Fail");
  EXPECT_EQ(record.fail_description,
            "12 correctable errors at port 0000:00:01.0 during the Thermal Stress Test (4.0 per "
            "minute of load, limit 1)");
  // The summary has one entry for the link health check, not one for each test it watched.
  ASSERT_EQ(result_.generic_info.tests_summary.size(), 1u);
  EXPECT_EQ(result_.generic_info.tests_summary[0].test_name, "PCIe Link Health");
  EXPECT_EQ(result_.generic_info.tests_summary[0].pass_fail, "Fail");
  // The sum of the watched tests' times: 30 s and 180 s.
  EXPECT_FLOAT_EQ(result_.generic_info.tests_summary[0].test_duration, 210);
  // Once before the first test and once after each.
  EXPECT_EQ(reader_.reads(kModule), 3);
  // The console names what was counted, only after a test that counted something.
  EXPECT_TRUE(log_.sink().contains(
      "info",
      "[0000:01:00.0] PCIe Link Health during the Thermal Stress Test: 3 correctable errors at "
      "0000:01:00.0; 12 correctable errors at port 0000:00:01.0"));
  EXPECT_THAT(
      log_.sink().text(),
      ::testing::Not(::testing::HasSubstr("PCIe Link Health during the PCIe Throughput Test")));
}

// The first module's script ends on the slow link, so the third test starts and ends at 2.5 GT/s
// x1 and adds no finding. Each test is judged against the link it began with, not against the
// first one seen.
TEST_F(LinkHealthTester, FailsOnlyTheModuleWhoseLinkDroppedInTheTestItDroppedIn) {
  const std::string other = "0000:02:00.0";
  reader_.add(kModule, reading(0, 0, 0, 0, link("8.0 GT/s PCIe", 4)));
  reader_.add(kModule, reading(0, 0, 0, 0, link("8.0 GT/s PCIe", 4)));
  reader_.add(kModule, reading(0, 0, 0, 0, link("2.5 GT/s PCIe", 1)));
  // One reading is enough for the healthy module, as it is repeated for every look.
  reader_.add(other, reading(0, 0, 0, 0, link("8.0 GT/s PCIe", 4)));
  auto watcher = tester({kModule, other});
  run_test(*watcher, "PCIe Throughput Test", 0.2);
  run_test(*watcher, "Performance test", 4);
  run_test(*watcher, "Over Current Test", 10);
  EXPECT_FALSE(watcher->run(result_));
  const auto records = qit::testing::records_as<LinkHealthTestResult>(result_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->fail_description,
            "link dropped from 8.0 GT/s x4 to 2.5 GT/s x1 during the Performance test");
  // Records follow the order in which the modules were given to the tester.
  EXPECT_EQ(records[1]->device_id, other);
  EXPECT_EQ(records[1]->pass_fail, "Pass");
  EXPECT_EQ(records[1]->fail_description, "");
  EXPECT_TRUE(log_.sink().contains(
      "info",
      "[0000:01:00.0] PCIe Link Health during the Performance test: link 8.0 GT/s x4 -> 2.5 GT/s "
      "x1"));
}

TEST_F(LinkHealthTester, CountersTheKernelDoesNotPublishPassAndSaySo) {
  // Only the link is filled in: the counters have no values and there is no port at all. The
  // record must say so, since a plain pass would look like counters that stayed at 0.
  qit::LinkHealth bare;
  bare.link = link("8.0 GT/s PCIe", 4);
  reader_.add(kModule, bare);
  auto watcher = tester({kModule});
  run_test(*watcher, "Thermal Stress Test", 1);
  EXPECT_TRUE(watcher->run(result_));
  const auto records = qit::testing::records_as<LinkHealthTestResult>(result_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Pass");
  EXPECT_EQ(records[0]->fail_description, "");
  EXPECT_EQ(records[0]->counters, "not available");
  EXPECT_FALSE(records[0]->port.has_value());
  ASSERT_EQ(records[0]->tests.size(), 1u);
  EXPECT_FALSE(records[0]->tests[0].module.correctable.has_value());
  EXPECT_TRUE(log_.sink().contains(
      "info", "[0000:01:00.0] PCIe Link Health: error counters not available"));
}

TEST_F(LinkHealthTester, CountersOfTheModuleAloneArePartlyAvailable) {
  qit::LinkHealth health;
  health.counts = {0, 0, 0};
  health.link = link("8.0 GT/s PCIe", 4);
  // The port is known but its counters are empty, while the module's are real zeros. This mix is
  // what separates "partly available" from the two other texts.
  health.port = qit::PortHealth{kPort, {}, {}};
  reader_.add(kModule, health);
  auto watcher = tester({kModule});
  run_test(*watcher, "Thermal Stress Test", 1);
  EXPECT_TRUE(watcher->run(result_));
  const auto records = qit::testing::records_as<LinkHealthTestResult>(result_);
  EXPECT_EQ(records[0]->counters, "partly available");
}

// The non-fatal total falls from 7 to 1, so the counter must have started again and the 1 is what
// it has counted since. A plain unsigned subtraction would wrap to a huge number. The correctable
// total stays at 50 and adds nothing.
TEST_F(LinkHealthTester, ATotalThatWentDownCountsWhatItShowsSince) {
  reader_.add(kModule, reading(50, 7, 0, 0, link("8.0 GT/s PCIe", 4)));
  reader_.add(kModule, reading(50, 1, 0, 0, link("8.0 GT/s PCIe", 4)));
  auto watcher = tester({kModule});
  run_test(*watcher, "Thermal Stress Test", 1);
  EXPECT_FALSE(watcher->run(result_));
  const auto records = qit::testing::records_as<LinkHealthTestResult>(result_);
  EXPECT_EQ(records[0]->fail_description,
            "1 non-fatal error at 0000:01:00.0 during the Thermal Stress Test");
}

// The trailing " PCIe" is dropped when present, and text without it is kept as it is. A state with
// nothing set still gives readable text, with a placeholder for the speed and one for the width.
TEST(LinkText, ShortensTheKernelsSpeedText) {
  EXPECT_EQ(link_text(link("16.0 GT/s PCIe", 8)), "16.0 GT/s x8");
  EXPECT_EQ(link_text(link("2.5 GT/s", 1)), "2.5 GT/s x1");
  EXPECT_EQ(link_text(qit::LinkState{}), "unknown x?");
}

}  // namespace
