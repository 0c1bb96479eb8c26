// The run driver with fake testers on a simulated host: the fixed run order, the
// stop-after-failure rule, an error inside a tester, and what it copies from the configuration.
#include "app/integration_tool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/clock.h"
#include "sim/testing/scoped_session.h"
#include "testers/test_observer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

constexpr double kTimeScale = 100;
// The expected order is spelled out here rather than read from test_catalogue(), so reordering the
// catalogue makes the order test fail. TEST_LINK_HEALTH stays out: its fake is a watcher, which
// runs after the others and would add boundary lines to what is compared.
const std::vector<std::string> kRunOrder = {
    TEST_INFER,  TEST_PCIE_THROUGHPUT, TEST_THERMAL, TEST_PCIE_CONFIG,
    TEST_STRESS, TEST_PERFORMANCE,     TEST_OC};

// Both pass and fail leave a record and return normally; error throws before any record is made.
enum class Outcome { pass, fail, error };

// A tester that only notes that it ran, adds one record of its own outcome, and answers it.
class FakeTester : public Tester {
 public:
  // The null second argument is enough because the fake's overrides never touch a module. The
  // vector behind ran is held by reference, so it must outlive the tester.
  FakeTester(std::string key, Outcome outcome, std::vector<std::string>& ran)
      : Tester({qit::DeviceID("0000:01:00.0")}, nullptr),
        key_(std::move(key)),
        outcome_(outcome),
        ran_(ran) {}

  bool run(Result& result) override {
    // Noted before the throw below, so a tester that raises still shows up in the list of those
    // that ran.
    ran_.push_back(key_);
    if (outcome_ == Outcome::error) throw std::runtime_error("module vanished during " + key_);
    auto record = std::make_shared<TestDetails>();
    record->device_id = "0000:01:00.0";
    record->pass_fail = outcome_ == Outcome::pass ? "Pass" : "Fail";
    record->test_type = key_;
    // The outcome leaves by two ways that have to agree: run_testers() decides on the returned
    // bool, while exit_status() reads pass_fail from the records.
    result.generic_info.tests_summary.push_back({record->device_id, record->pass_fail, 1, key_});
    result.tests.push_back(record);
    return outcome_ == Outcome::pass;
  }
  std::string name() const override { return key_; }
  void run_single_device(qit::Device, bool) override {}

 private:
  std::string key_;
  Outcome outcome_;
  std::vector<std::string>& ran_;
};

// A test that watches the others: it notes every boundary it is told of, and when it ran.
class FakeWatcher : public FakeTester, public TestObserver {
 public:
  // FakeTester's own reference is private, so a second one to the same vector is kept here.
  // Sharing it puts the boundary lines and the testers' runs in one sequence, whose order the
  // tests can compare.
  FakeWatcher(std::string key, std::vector<std::string>& ran)
      : FakeTester(key, Outcome::pass, ran), ran_(ran) {}
  void test_starting(const std::string& test) override { ran_.push_back("starting " + test); }
  void test_ended(const std::string& test) override { ran_.push_back("ended " + test); }

 private:
  std::vector<std::string>& ran_;
};

// The driver, with a fake tester for every test; a test absent from `outcomes` passes.
class DriverWithFakes : public IntegrationTool {
 public:
  // The base constructor runs before outcomes_ and ran exist. That works because it only reads the
  // configuration and records the modules; make_tester() is first called from run_testers().
  DriverWithFakes(int argc, char** argv, std::map<std::string, Outcome> outcomes)
      : IntegrationTool(argc, argv), outcomes_(std::move(outcomes)) {}
  using IntegrationTool::run_testers;

  std::vector<std::string> ran;

 protected:
  // Only the building of a tester is replaced: get_testers() still walks the real catalogue and
  // filters by the configuration, so order and selection are the driver's own. An outcome given
  // for TEST_LINK_HEALTH has no effect, as its watcher is returned before the outcome is used.
  std::shared_ptr<Tester> make_tester(const TestRow& test, const TesterInputs&) override {
    const auto row = outcomes_.find(test.key);
    if (test.key == TEST_LINK_HEALTH) return std::make_shared<FakeWatcher>(test.key, ran);
    const Outcome outcome = row == outcomes_.end() ? Outcome::pass : row->second;
    return std::make_shared<FakeTester>(test.key, outcome, ran);
  }

 private:
  std::map<std::string, Outcome> outcomes_;
};

class FixedClock : public qit::Clock {
 public:
  double now() override { return 1709647629; }  // 2024-03-05 14:07:09 UTC
  void sleep_for(double) override {}
};

// A configuration that selects `tests` (the file lists them by name, not in the run order).
json config_selecting(const std::vector<std::string>& tests, bool continue_on_failure) {
  // Starts as an object so that an empty selection is written as {} and not as null. Tests that
  // are not named are left out instead of being set to false.
  json test_list = json::object();
  for (const auto& test : tests) test_list[test] = true;
  // Braced pairs that begin with a string become JSON objects. The empty values are spelled
  // json::array() and json::object() because bare braces would give null.
  return {{"general_configuration",
           {{"continue_to_next_test_upon_failure", continue_on_failure},
            {"user_comment", "rack 7, slot 2"},
            {"run_modules", json::array()},
            {"version", "0.0.1-not-the-program-version"}}},
          {"test_list", test_list},
          {"thermal_theta_estimation_test_parameters", json::object()},
          {"thermal_stress_test_parameters", json::object()},
          {"pcie_configuration_test_parameters", json::object()},
          {"pcie_throughput_test_parameters", json::object()}};
}

class Driver : public ::testing::Test {
 protected:
  // The configuration is parsed and the modules are recorded while the tool is constructed, so an
  // error in either surfaces here and not in run_testers(). Each call overwrites input.json.
  std::unique_ptr<DriverWithFakes> driver(const json& config,
                                          std::map<std::string, Outcome> outcomes = {}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the constructor below reads it.
    std::ofstream("input.json") << config.dump(2);
    std::string program = "quarvel_accelerator_integration_tool";
    std::string file = "input.json";
    // argv needs writable, terminated strings, hence the two std::string locals. They live until
    // the constructor has returned; the count of 2 leaves out the closing null, as for a real
    // main().
    char* argv[] = {program.data(), file.data(), nullptr};
    return std::make_unique<DriverWithFakes>(2, argv, std::move(outcomes));
  }

  qit::testing::LogCapture log_;
  qit::testing::ScopedWorkDir work_dir_{"qit_driver"};
  quarvelsim::testing::ScopedSession session_{"", kTimeScale};
};

TEST_F(Driver, RunsTheSelectedTestsInTheFixedOrder) {
  auto tool = driver(config_selecting(kRunOrder, false));
  tool->run_testers();
  EXPECT_EQ(tool->ran, kRunOrder);
}

TEST_F(Driver, RunsOnlyTheSelectedTests) {
  auto config = config_selecting({TEST_OC, TEST_INFER, TEST_STRESS}, false);
  // Covers both ways of not being selected: this test is present but false, the remaining ones are
  // absent.
  config["test_list"][TEST_PCIE_CONFIG] = false;
  auto tool = driver(config);
  tool->run_testers();
  EXPECT_THAT(tool->ran, ElementsAre(TEST_INFER, TEST_STRESS, TEST_OC));
}

TEST_F(Driver, NoSelectedTestIsAnError) {
  // The selected key has no row in the catalogue. get_testers() looks up only the keys of its
  // rows, so this one is never seen and the list of testers stays empty.
  auto config = config_selecting({"a_test_of_the_future"}, false);
  config["test_list"][TEST_PCIE_CONFIG] = false;
  auto tool = driver(config);
  try {
    tool->run_testers();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No tests were selected. Edit your configuration file and re-run");
  }
  EXPECT_TRUE(tool->ran.empty());
}

// One row of the table: the single test that fails, the setting in force, and the testers expected
// to have run, in order.
struct StopCase {
  const char* name;
  bool continue_on_failure;
  std::string failing;
  std::vector<std::string> ran;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in StopCase's namespace; a
// failing case is then printed by its name.
void PrintTo(const StopCase& row, std::ostream* out) {
  *out << row.name;
}

class StopAfterFailure : public Driver, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAfterFailure, FollowsTheConfiguredRule) {
  const auto& row = GetParam();
  auto tool =
      driver(config_selecting({TEST_INFER, TEST_PCIE_CONFIG, TEST_OC}, row.continue_on_failure),
             {{row.failing, Outcome::fail}});
  tool->run_testers();
  EXPECT_EQ(tool->ran, row.ran);
  // The records of every tester that ran are kept, the failed one's included.
  EXPECT_EQ(tool->get_result().tests.size(), row.ran.size());
  // Every row has one failing test, so the line depends on the setting alone. It is logged even
  // when nothing is left to stop: in LastFailingRunsAll all three testers run and the line still
  // appears.
  EXPECT_EQ(log_.sink().contains("trace", "stopping execution after a failed test"),
            !row.continue_on_failure);
}

// Each of the three positions fails once under each setting. The names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, StopAfterFailure,
    ::testing::Values(
        StopCase{"StopsAfterTheFirst", false, TEST_INFER, {TEST_INFER}},
        StopCase{"StopsAfterTheMiddle", false, TEST_PCIE_CONFIG, {TEST_INFER, TEST_PCIE_CONFIG}},
        StopCase{"LastFailingRunsAll", false, TEST_OC, {TEST_INFER, TEST_PCIE_CONFIG, TEST_OC}},
        StopCase{
            "ContinuesAfterTheFirst", true, TEST_INFER, {TEST_INFER, TEST_PCIE_CONFIG, TEST_OC}},
        StopCase{"ContinuesAfterTheMiddle",
                 true,
                 TEST_PCIE_CONFIG,
                 {TEST_INFER, TEST_PCIE_CONFIG, TEST_OC}},
        StopCase{"ContinuesAfterTheLast", true, TEST_OC, {TEST_INFER, TEST_PCIE_CONFIG, TEST_OC}}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure of TEST_INFER does not stop this run, and its end is announced all the same, because
// the driver tells the watchers before it looks at the outcome. The three records are one failed,
// one passed and the watcher's own.
TEST_F(Driver, AWatchingTestHearsEveryBoundaryAndRunsLast) {
  auto tool = driver(config_selecting({TEST_LINK_HEALTH, TEST_INFER, TEST_OC}, true),
                     {{TEST_INFER, Outcome::fail}});
  tool->run_testers();
  EXPECT_THAT(tool->ran,
              ElementsAre("starting " + TEST_INFER, TEST_INFER, "ended " + TEST_INFER,
                          "starting " + TEST_OC, TEST_OC, "ended " + TEST_OC, TEST_LINK_HEALTH));
  EXPECT_EQ(tool->get_result().tests.size(), 3u);
}

// Stopping only leaves the loop over the watched tests; the watchers' loop follows it. TEST_OC
// never starts, so no boundary is heard for it.
TEST_F(Driver, AWatchingTestRunsAlsoAfterAFailureStoppedTheOthers) {
  auto tool = driver(config_selecting({TEST_LINK_HEALTH, TEST_INFER, TEST_OC}, false),
                     {{TEST_INFER, Outcome::fail}});
  tool->run_testers();
  EXPECT_THAT(tool->ran, ElementsAre("starting " + TEST_INFER, TEST_INFER, "ended " + TEST_INFER,
                                     TEST_LINK_HEALTH));
}

TEST_F(Driver, AWatchingTestAloneIsAnError) {
  // One tester is selected, so get_testers() is content; the error comes from run_testers(), once
  // the watchers are sorted out and no test remains.
  auto tool = driver(config_selecting({TEST_LINK_HEALTH}, false));
  try {
    tool->run_testers();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // The fake is named by its key.
    EXPECT_EQ(error.what(), "No tests were selected for " + TEST_LINK_HEALTH +
                                " to watch. Edit your configuration file and re-run");
  }
  EXPECT_TRUE(tool->ran.empty());
}

TEST_F(Driver, ErrorInsideATesterEndsTheRunWithoutSummaries) {
  // Continuing is switched on to show that the setting covers failed tests only: an exception
  // leaves the loop either way. run() is called instead of run_testers() because it is the one
  // that would go on to write the summaries.
  auto tool = driver(config_selecting({TEST_INFER, TEST_PCIE_CONFIG}, true),
                     {{TEST_INFER, Outcome::error}});
  try {
    tool->run();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), ("module vanished during " + TEST_INFER).c_str());
  }
  EXPECT_THAT(tool->ran, ElementsAre(TEST_INFER));
  EXPECT_FALSE(fs::exists("summary.json"));
  EXPECT_FALSE(fs::exists("summary.html"));
  EXPECT_FALSE(fs::exists("integration_tool_reports"));
}

TEST_F(Driver, RecordsTheConfigurationsGenericInformationAndTheModules) {
  const char* saved_zone = std::getenv("TZ");
  // Copied before setenv(), which may invalidate the pointer from getenv(). An empty optional
  // means the variable was unset, which differs from set but empty when it is put back.
  const std::optional<std::string> zone =
      saved_zone ? std::optional<std::string>(saved_zone) : std::nullopt;
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Has to precede driver(), since the constructor already takes the date.
  qit::set_clock(std::make_shared<FixedClock>());
  std::unique_ptr<DriverWithFakes> tool;
  // Both values are tried, so a fixed value in the driver could not pass. The tool of the last
  // round, with false, is the one examined below.
  for (bool continue_on_failure : {true, false}) {
    tool = driver(config_selecting({TEST_PCIE_CONFIG}, continue_on_failure));
    EXPECT_EQ(tool->get_result().generic_info.continue_to_next_test_upon_failure,
              continue_on_failure);
  }
  // Clock and time zone are put back before the remaining checks, because a failing ASSERT_EQ
  // returns from the test at once.
  qit::set_clock(nullptr);
  if (zone) {
    ::setenv("TZ", zone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  const GenericInfo& info = tool->get_result().generic_info;
  EXPECT_EQ(info.date_of_execution, "05-03-2024 14-07-09");
  EXPECT_EQ(info.version_tool, "0.0.1-not-the-program-version");
  EXPECT_EQ(info.user_configuration_comment, "rack 7, slot 2");
  // Asserted, not merely expected, since the next lines index both elements. The configuration's
  // run_modules is empty, yet both modules of the simulated host are recorded.
  ASSERT_EQ(info.tested_modules.size(), 2u);
  EXPECT_EQ(info.tested_modules[0].pcie_location, "0000:01:00.0");
  EXPECT_EQ(info.tested_modules[1].pcie_location, "0000:02:00.0");
  EXPECT_FALSE(info.tested_modules[0].serial_number.empty());
  // No tester has run: construction alone fills in the general information and leaves the records
  // empty.
  EXPECT_TRUE(info.tests_summary.empty());
  EXPECT_TRUE(tool->get_result().tests.empty());
}

}  // namespace
