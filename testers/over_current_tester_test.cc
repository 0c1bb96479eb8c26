#include "testers/over_current_tester.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/errors.h"
#include "device/device_factory.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tester_records.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A sanitized tool starts slowly: at 200 its first samples would come before its network loads.
// A busy machine starts it slowly too: the fixture then slows the clock, down to 20, so that the
// tool starts within the first 30 of a network's 110 virtual seconds.
constexpr double kTimeScale = qit::testing::kAddressSanitizer ? 50 : 200;
constexpr double kSlowestTimeScale = 20;
constexpr double kToolStartBudgetSeconds = 30;
const std::string kFirst = "0000:01:00.0";
const std::string kSecond = "0000:02:00.0";
const std::vector<std::string> kLadder = {"67.qnf",  "77.qnf",  "96.qnf",
                                          "108.qnf", "118.qnf", "128.qnf"};

// A host whose modules are given as JSON objects without their locations.
std::string host(const std::vector<std::string>& modules) {
  std::string devices;
  const std::vector<std::string> locations = {kFirst, kSecond};
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (i > 0) devices += ", ";
    std::string module = modules[i];
    module.insert(1, R"("location": ")" + locations[i] + "\"" + (module == "{}" ? "" : ", "));
    devices += module;
  }
  return R"({"devices": [)" + devices + "]}";
}

class OverCurrentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    if (HasFailure()) {
      for (const auto& line : log_.sink().lines()) {
        if (line.find("Temperature:") == std::string::npos) std::cerr << line << "\n";
      }
    }
  }

  void start_platform(const std::string& platform, double time_scale = kTimeScale) {
    const double chosen = std::min(
        time_scale,
        qit::e2e::choose_time_scale(kTimeScale, kSlowestTimeScale, kToolStartBudgetSeconds, 2)
            .time_scale);
    session_ = std::make_unique<quarvelsim::testing::ScopedSession>(platform, chosen);
  }

  // Runs the test on every module of the platform; the records in device order (the run's
  // list holds them in the order the modules first arrived at the barrier).
  std::vector<std::shared_ptr<OverCurrentTestResult>> run() {
    OverCurrentTester tester({}, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    auto records = qit::testing::records_as<OverCurrentTestResult>(result_);
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a && b && a->device_id < b->device_id; });
    return records;
  }

  // The summary line of `device`.
  TestSummary summary_line(const std::string& device) {
    for (const auto& line : result_.generic_info.tests_summary) {
      if (line.pcie_location == device) return line;
    }
    ADD_FAILURE() << "no summary line for " << device;
    return {};
  }

  static std::vector<std::string> events(const OverCurrentTestResult& record) {
    std::vector<std::string> found;
    for (const auto& network : record.network_results) found.push_back(network.exit_event);
    return found;
  }
  static std::vector<std::string> networks(const OverCurrentTestResult& record) {
    std::vector<std::string> found;
    for (const auto& network : record.network_results) found.push_back(network.tested_nn);
    return found;
  }

  // Index of the first log line containing every one of `texts`, or -1.
  long log_index(const std::vector<std::string>& texts) {
    const auto lines = log_.sink().lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bool all = true;
      for (const auto& text : texts) all = all && lines[i].find(text) != std::string::npos;
      if (all) return static_cast<long>(i);
    }
    return -1;
  }

  qit::testing::ScopedWorkDir work_dir_{"qit_overcurrent"};
  qit::testing::LogCapture log_;
  std::unique_ptr<quarvelsim::testing::ScopedSession> session_;
  Result result_;
  bool passed_ = false;
};

TEST_F(OverCurrentTest, DefaultHostClimbsTheLadderInStepUntilTheLastRungTrips) {
  start_platform("");
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    ASSERT_NE(record, nullptr);
    SCOPED_TRACE(record->device_id);
    EXPECT_EQ(record->pass_fail, "Pass");
    EXPECT_EQ(record->fail_description, "");
    EXPECT_EQ(record->test_type, "Over Current Test");
    EXPECT_EQ(record->error_description, "Test completed as Over Current event occured");
    EXPECT_EQ(networks(*record), kLadder);
    EXPECT_EQ(events(*record), (std::vector<std::string>{"Success", "Success", "Success", "Success",
                                                         "Success", "Over Current"}));
    for (std::size_t i = 0; i + 1 < record->network_results.size(); ++i) {
      const auto& network = record->network_results[i];
      EXPECT_TRUE(network.pass_nn);
      // The ladder's powers rise rung by rung; the die follows them.
      EXPECT_NEAR(network.measured_current, network.measured_power / 3.3f, 0.01f);
      EXPECT_GT(network.measured_power, 4.0f) << network.tested_nn;
      EXPECT_GT(network.measured_tj, 40.0f) << network.tested_nn;
      if (i > 0) {
        EXPECT_GT(network.measured_power, record->network_results[i - 1].measured_power);
      }
    }
    EXPECT_TRUE(record->network_results.back().pass_nn);
  }
  EXPECT_EQ(records[0]->device_id, kFirst);
  EXPECT_EQ(records[1]->device_id, kSecond);
  EXPECT_TRUE(passed_);

  // One summary line per module, made at the first start phase and brought up to date.
  ASSERT_EQ(result_.generic_info.tests_summary.size(), 2u);
  for (const auto& line : result_.generic_info.tests_summary) {
    EXPECT_EQ(line.pass_fail, "Pass");
    EXPECT_EQ(line.test_name, "Over Current Test");
  }

  // In step: no module starts a network before both have finished the one before.
  for (std::size_t i = 1; i < kLadder.size(); ++i) {
    const long next_start = log_index({"started inference on network " + kLadder[i]});
    ASSERT_GE(next_start, 0) << kLadder[i];
    for (const auto& id : {kFirst, kSecond}) {
      const long finished = log_index({"[" + id + "]", "network " + kLadder[i - 1] + " finished"});
      ASSERT_GE(finished, 0) << id << " " << kLadder[i - 1];
      EXPECT_LT(finished, next_start) << id << " " << kLadder[i];
    }
  }
  // Throttling is back on and nothing runs any more.
  for (const auto& id : {kFirst, kSecond}) {
    EXPECT_TRUE(session_->throttling(id));
    EXPECT_FALSE(session_->loaded(id));
  }
}

struct EventCase {
  const char* name;
  const char* module;
  std::vector<std::string> events;
  bool last_pass_nn;
  const char* error_description;
  double time_scale = kTimeScale;
  bool red_before_stop = false;  // a red temperature reaches the runner before the tool's stop
};

class OverCurrentEvent : public OverCurrentTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(OverCurrentEvent, EndsTheLadderWithTheEvent) {
  start_platform(host({GetParam().module}), GetParam().time_scale);
  const auto records = run();

  ASSERT_EQ(records.size(), 1u);
  const auto& record = *records[0];
  EXPECT_EQ(events(record), GetParam().events);
  ASSERT_FALSE(record.network_results.empty());
  EXPECT_EQ(record.network_results.back().pass_nn, GetParam().last_pass_nn);
  EXPECT_EQ(record.pass_fail, "Pass");
  EXPECT_EQ(record.fail_description, "");
  EXPECT_EQ(record.error_description, GetParam().error_description);
  EXPECT_TRUE(passed_);
  EXPECT_TRUE(session_->throttling(kFirst));
  EXPECT_FALSE(session_->loaded(kFirst));
  if (GetParam().red_before_stop) {
    const long red = log_index({"received red temperature notification from device"});
    ASSERT_GE(red, 0);
    EXPECT_LT(red, log_index({"stopping inference ["}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, OverCurrentEvent,
    ::testing::Values(
        EventCase{"OverCurrentAtTheThirdRung",
                  R"({"overcurrent_a": 1.7})",
                  {"Success", "Success", "Over Current"},
                  true,
                  "Test completed as Over Current event occured"},
        EventCase{"RedTemperature",
                  R"({"faults": {"alarm": {"event": "red_temperature", "network": "77.qnf",
                      "after_s": 20}}})",
                  {"Success", "Over Temperature"},
                  true,
                  "Test completed as Over Temperature event occured"},
        // The over-current trip and then a red temperature both come as the network loads, so
        // both reach the runner before the tool is stopped, however late the runner's thread
        // gets to its first sample on a busy machine: the first status decides.
        EventCase{"OnlyTheFirstStatusCounts",
                  R"({"overcurrent_a": 1.0, "faults": {"alarm": {"event": "red_temperature",
                      "network": "67.qnf", "after_s": 0}}})",
                  {"Over Current"},
                  true,
                  "Test completed as Over Current event occured",
                  kTimeScale,
                  true},
        // Lands at the end of the window, often while the last reading is taken, always
        // before the tool is stopped, if the tool was started within 4 virtual seconds of the
        // network's start: 200 ms of real time at this clock, which a busy machine keeps.
        EventCase{"StatusAtTheEndOfTheWindowIsNotOverwritten",
                  R"({"faults": {"alarm": {"event": "overcurrent", "network": "67.qnf",
                      "after_s": 111}}})",
                  {"Over Current"},
                  true,
                  "Test completed as Over Current event occured",
                  20}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
  qit::InferRunSubscriptionStatus status;
  const char* event;
  bool pass_nn;
};

TEST_F(OverCurrentTest, StatusesBecomeExitEvents) {
  start_platform(host({"{}"}));
  OverCurrentTester tester({}, std::make_shared<DeviceFactory>());
  for (const auto& [status, event, pass_nn] :
       {StatusCase{qit::OVERCURRENT, "Over Current", true},
        StatusCase{qit::OVERTEMPERATURE, "Over Temperature", true},
        StatusCase{qit::OTHER_EVENT, "unknown", false}}) {
    NetworkOverCurrentResult network{"67.qnf", 0, 0, 0, false, "Crash"};
    tester.on_infer_status_changed(status, kFirst, network);
    EXPECT_EQ(network.exit_event, event);
    EXPECT_EQ(network.pass_nn, pass_nn);
    EXPECT_TRUE(log_.sink().contains(
        "trace", kFirst + " OverCurrent Test, finished with " + event + " event"));
  }
}

TEST_F(OverCurrentTest, TrippingModuleLeavesWhileTheOtherClimbsOnAlone) {
  start_platform(host({R"({"overcurrent_a": 1.7})", "{}"}));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(networks(*records[0]), (std::vector<std::string>{"67.qnf", "77.qnf", "96.qnf"}));
  EXPECT_EQ(events(*records[0]), (std::vector<std::string>{"Success", "Success", "Over Current"}));
  EXPECT_TRUE(records[0]->network_results.back().pass_nn);
  EXPECT_EQ(records[0]->pass_fail, "Pass");
  EXPECT_EQ(records[0]->error_description, "Test completed as Over Current event occured");

  EXPECT_EQ(networks(*records[1]), kLadder);
  EXPECT_EQ(events(*records[1]).back(), "Over Current");
  EXPECT_EQ(records[1]->pass_fail, "Pass");
  EXPECT_TRUE(passed_);
}

TEST_F(OverCurrentTest, ToolThatEndsEarlyFailsItsNetworkAndTheModule) {
  start_platform(host({R"({"faults": {"tool_exits_after_s": 5}})", "{}"}));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  const auto& failed = *records[0];
  EXPECT_EQ(events(failed), (std::vector<std::string>{"unknown"}));
  EXPECT_FALSE(failed.network_results[0].pass_nn);
  EXPECT_EQ(failed.pass_fail, "Fail");
  EXPECT_EQ(failed.fail_description,
            "Inference process stopped unexpectedly. See .0000:01:00.0-67.qnf(hw_only).log");
  // The other module is not held back by it.
  EXPECT_EQ(networks(*records[1]), kLadder);
  EXPECT_EQ(records[1]->pass_fail, "Pass");
  EXPECT_FALSE(passed_);
  ASSERT_EQ(result_.generic_info.tests_summary.size(), 2u);
  EXPECT_EQ(summary_line(kFirst).pass_fail, "Fail");
  EXPECT_EQ(summary_line(kSecond).pass_fail, "Pass");
}

TEST_F(OverCurrentTest, ToolDyingInTheThirdNetworkEndsThatModulesLadderThere) {
  try {
    start_platform(host({R"({"faults": {"tool_exits_after_s": {"after_s": 5,
                             "network": "96.qnf"}}})",
                         "{}"}));
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "simulator without per-network faults: " << error.what();
  }
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  const auto& failed = *records[0];
  EXPECT_EQ(networks(failed), (std::vector<std::string>{"67.qnf", "77.qnf", "96.qnf"}));
  EXPECT_EQ(events(failed), (std::vector<std::string>{"Success", "Success", "unknown"}));
  EXPECT_FALSE(failed.network_results.back().pass_nn);
  EXPECT_EQ(failed.pass_fail, "Fail");
  EXPECT_EQ(failed.fail_description,
            "Inference process stopped unexpectedly. See .0000:01:00.0-96.qnf(hw_only).log");
  EXPECT_EQ(networks(*records[1]), kLadder);
  EXPECT_FALSE(passed_);
}

TEST_F(OverCurrentTest, ToolThatNeverRunsFailsTheModule) {
  start_platform(host({"{}"}));
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", work_dir_.path().c_str(), 1);  // no inference tool there
  const auto records = run();
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(events(*records[0]), (std::vector<std::string>{"unknown"}));
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_THAT(records[0]->fail_description,
              HasSubstr("Inference process stopped unexpectedly. See "));
  EXPECT_FALSE(passed_);
  EXPECT_TRUE(session_->throttling(kFirst));
}

TEST_F(OverCurrentTest, MissingIna231OnOneModuleSkipsBoth) {
  start_platform(host({"{}", R"({"ina231": false})"}));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record->pass_fail, "Fail");
    EXPECT_EQ(record->fail_description, "Test skipped - unsupported device");
    EXPECT_EQ(record->error_description, "");
    EXPECT_TRUE(record->network_results.empty());
  }
  EXPECT_FALSE(passed_);
  EXPECT_TRUE(log_.sink().contains(
      "warning",
      "Over Current Test cannot be executed for devices: [ 0000:02:00.0 ] due to incompatible "
      "system configuration - missing INA231"));
  EXPECT_EQ(log_index({"started inference"}), -1);
  EXPECT_FALSE(std::filesystem::exists("summary.json"));
}

// The interim summaries before every network; a sensor that fails during the first network
// ends that module's ladder with its cause, and the summary on disk names it, not a crash.
TEST_F(OverCurrentTest, SensorFailureLeavesTheModulesOwnOutcomeInTheInterimSummary) {
  start_platform(host({R"({"faults": {"temperature_fails_after_s": 30}})"}));
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "can't read chip temperature");
  EXPECT_FALSE(passed_);

  std::ifstream file("summary.json");
  ASSERT_TRUE(file) << "no interim summary";
  const json summary = json::parse(file);
  const json& tests = summary["Integration Tool"]["Tests"];
  ASSERT_EQ(tests.size(), 1u);
  const json& record = tests[0]["Over Current Test"];
  EXPECT_EQ(record["Device ID"], kFirst);
  EXPECT_EQ(record["Pass / Fail"], "Fail");
  EXPECT_EQ(record["Fail description"], "can't read chip temperature");
  const json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["Pass / Fail"], "Fail");
  EXPECT_EQ(lines[0]["Test name"], "Over Current Test");
  EXPECT_FALSE(std::filesystem::exists("integration_tool_reports"));

  // The module was left as it was found.
  EXPECT_TRUE(session_->throttling(kFirst));
  EXPECT_FALSE(session_->loaded(kFirst));
}

// A sensor that fails in the middle of the ladder ends that module's part only: the other
// climbs to the end as on a healthy host.
TEST_F(OverCurrentTest, SensorFailureMidLadderLeavesTheOtherModuleClimbing) {
  start_platform(host({R"({"faults": {"temperature_fails_after_s": 300}})", "{}"}));
  const auto records = run();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "can't read chip temperature");
  EXPECT_LT(records[0]->network_results.size(), kLadder.size());
  EXPECT_EQ(records[1]->pass_fail, "Pass");
  EXPECT_EQ(records[1]->fail_description, "");
  EXPECT_EQ(networks(*records[1]), kLadder);
  EXPECT_EQ(events(*records[1]), (std::vector<std::string>{"Success", "Success", "Success",
                                                           "Success", "Success", "Over Current"}));
  EXPECT_TRUE(log_.sink().contains("warning",
                                   "[0000:01:00.0] Over Current Test failed: can't read chip "
                                   "temperature"));
  for (const auto& id : {kFirst, kSecond}) {
    EXPECT_TRUE(session_->throttling(id));
    EXPECT_FALSE(session_->loaded(id));
  }
}

}  // namespace
