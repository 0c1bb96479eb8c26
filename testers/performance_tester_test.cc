/*
 * Drives PerformanceTester from start to verdict against hosts described in JSON, and checks its
 * records, its log and the state the modules are left in. A fixture test opens a ScopedSession
 * with the host and a time scale, then calls run(), which fills in the networks, runs the tester
 * and keeps the verdict and the result in the fixture. The session has to exist before run() and
 * stay in scope afterwards, because several tests ask it about throttling and loaded networks. The
 * reference lookup and the network file names are tested directly, with no session.
 */
#include "testers/performance_tester.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/install_paths.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tester_records.h"
#include "tests/support/watchdog.h"

namespace {

using qit::PerformanceModel::basic;
using qit::PerformanceModel::heavy_load;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Four 60-second runs in five seconds of real time, so that a tool started on a busy machine
// still reports its frame rate well within its window. Forking and the program's own steps take
// longer under either sanitizer: the window must not pass while the tool starts, and a module
// stopped by another must still be seen to stop within seconds.
constexpr double kTimeScale =
    qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer ? 20 : 50;

// waitpid fails with ECHILD only when the process has no children left. A return of 0 means one is
// still running, and a positive value means one had ended but was not yet waited for; both count
// as a child left behind. In the latter case the call also reaps it, so a second call may answer
// differently.
bool has_child_process() {
  return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

// A module of the default host with the given faults.
std::string host_with_faults(const std::string& second_module_faults) {
  // The argument is spliced in as the JSON value of "faults", so it must be a complete object such
  // as {"tool_exits_after_s": 10}. The first module gets no faults, which makes records[0] the
  // healthy module and records[1] the faulty one in the tests below.
  return R"({"devices": [{"location": "0000:01:00.0"},
      {"location": "0000:02:00.0", "faults": )" +
         second_module_faults + "}]}";
}

// The watchdog is declared first, so it is built before the other members and destroyed after
// them, and it still covers TearDown. A test changes config_ before it calls run(), which replaces
// only the list of networks.
class PerformanceTest : public ::testing::Test {
 protected:
  // Reaps the children a test left, blocking until waitpid reports none, so that they cannot make
  // has_child_process() true in the next test. The session is a local of the test body and is
  // already gone by this point.
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }

  // Runs the tester on every module and returns its records in device order.
  std::vector<std::shared_ptr<PerformanceTestResult>> run(const std::string& arch = "QV100") {
    // The order matters: within a mode the runs are recorded in the order of this list, so
    // networks[0] is basic_model and networks[1] is heavy_load, both in hw_only.
    config_.networks = {
        {BASE_DIR + "/performance/" + arch + "/basic_model.qnf", basic},
        {BASE_DIR + "/performance/" + arch + "/heavy_load.qnf", heavy_load},
    };
    // The tester keeps a reference to config_, which is a fixture member and so outlives it. With
    // the empty list of ids it tests the modules it finds on the host.
    PerformanceTester tester({}, config_, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    return qit::testing::records_as<PerformanceTestResult>(result_);
  }

  std::string log() { return log_.sink().text(); }

  // A worker left waiting at the barrier would hold the test for ever.
  qit::testing::Watchdog watchdog_{std::chrono::seconds(60)};
  qit::testing::ScopedWorkDir work_dir_{"qit_performance"};
  qit::testing::LogCapture log_;
  PerformanceConfig config_;
  Result result_;
  bool passed_ = false;
};

TEST_F(PerformanceTest, HealthyModulesRecordEveryNetworkInEveryMode) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto records = run();
  EXPECT_TRUE(passed_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pass_fail, "Pass");
    EXPECT_EQ(record->fail_description, "");
    EXPECT_EQ(record->test_type, "Performance Test");
    EXPECT_EQ(record->detected_generation, 3);
    EXPECT_EQ(record->detected_lanes, 4u);
    ASSERT_EQ(record->networks.size(), 4u);
    // The mode changes slowest: both networks run in hw_only before either runs in streaming.
    const std::pair<const char*, qit::InferMode> order[] = {
        {"basic_model", qit::InferMode::hw_only},
        {"heavy_load", qit::InferMode::hw_only},
        {"basic_model", qit::InferMode::streaming},
        {"heavy_load", qit::InferMode::streaming}};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& run = record->networks[i];
      EXPECT_EQ(run.tested_nn, order[i].first);
      EXPECT_EQ(run.infer_mode, order[i].second);
      EXPECT_TRUE(run.status);
      const int reference = run.tested_nn == "basic_model" ? 1327 : 31;
      EXPECT_EQ(run.reference_fps, reference);
      // Three percent of 1327 is 39.81, so 1288 to 1366 pass. For 31 it is 0.93, less than one
      // frame, so the whole-number rate has to be exactly 31.
      EXPECT_NEAR(run.measured_fps, reference, reference * 0.03) << run.tested_nn;
    }
    // The tester must leave a module with throttling on and no network loaded. The failure tests
    // below check parts of the same state, since clean-up has to happen on those paths too.
    EXPECT_TRUE(session.throttling(record->device_id));
    EXPECT_FALSE(session.loaded(record->device_id));
  }
  EXPECT_EQ(records[1]->device_id, "0000:02:00.0");
  // The summary spells the name with a small "test", while the record's test_type above is
  // "Performance Test"; the two strings are separate and are compared exactly.
  EXPECT_EQ(result_.generic_info.tests_summary[0].test_name, "Performance test");
  EXPECT_FALSE(has_child_process());
  EXPECT_THAT(log(), HasSubstr("info Performance test passed\n"));
}

// 8.0 GT/s is PCIe generation 3, so only the lane count differs from the default host. The lookup
// must use the detected width: heavy_load is expected at 24 on two lanes instead of 31 on four.
TEST_F(PerformanceTest, HalfWidthLinkLooksUpItsOwnReferences) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0",
      "link": {"speed": "8.0 GT/s PCIe", "width": 2}}]})",
                                             kTimeScale);
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->detected_lanes, 2u);
  ASSERT_EQ(records[0]->networks.size(), 4u);
  EXPECT_EQ(records[0]->networks[0].reference_fps, 1325);
  EXPECT_EQ(records[0]->networks[1].reference_fps, 24);
  EXPECT_NEAR(records[0]->networks[1].measured_fps, 24, 24 * 0.03);
}

// The alarm comes 10 seconds into a 60-second window, so neither module completes its first run
// and both lists of networks stay empty. The first module's description carries the second's id
// and cause, which shows where the stop came from.
TEST_F(PerformanceTest, OvercurrentOnOneModuleEndsTheTestOnEveryModule) {
  quarvelsim::testing::ScopedSession session(
      host_with_faults(R"({"alarm": {"event": "overcurrent", "after_s": 10}})"), kTimeScale);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description, "test failed due to overcurrent");
  EXPECT_TRUE(records[1]->networks.empty());
  // The other module ends its run and records nothing more.
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "stopped because 0000:02:00.0 failed: test failed due to overcurrent");
  EXPECT_TRUE(records[0]->networks.empty());
  EXPECT_THAT(log(),
              HasSubstr("info Inference Runner Observer for device (0000:02:00.0) updated running "
                        "status to 2, declaring test as failure\n"));
  EXPECT_FALSE(has_child_process());
  EXPECT_TRUE(session.throttling("0000:02:00.0"));
  EXPECT_FALSE(session.loaded("0000:01:00.0"));
}

TEST_F(PerformanceTest, AlarmDuringTheLastReadingOfARunStillEndsTheTest) {
  if (qit::testing::kThreadSanitizer) GTEST_SKIP() << "needs a tool that starts within 175 ms";
  // The window's last reading takes its final four seconds; the alarm comes within them, as long
  // as the tool started within 3.5 seconds (175 ms of real time at this scale). A tool that
  // starts later misses its alarm, and the next network's run gets one.
  quarvelsim::testing::ScopedSession session(
      host_with_faults(R"({"alarm": {"event": "red_temperature", "after_s": 56.5}})"), 20);
  const auto records = run();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description, "test failed due to high temperature");
  // An empty list cannot be required, because a tool that starts late completes its run before the
  // alarm. What must hold is that the sequence was cut short and that the interrupted run was not
  // recorded as a failed one.
  EXPECT_LT(records[1]->networks.size(), 4u);
  for (const auto& run : records[1]->networks) EXPECT_TRUE(run.status);
  // The other module was stopped through the barrier.
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_FALSE(has_child_process());
}

// A tool that dies inside the window raises an error, so its run is not recorded at all, unlike a
// run that lasts the whole window without a rate. The log name is built from the device id, the
// network file and the mode.
TEST_F(PerformanceTest, ToolThatEndsEarlyFailsWithItsLogPathLogged) {
  quarvelsim::testing::ScopedSession session(host_with_faults(R"({"tool_exits_after_s": 10})"),
                                             kTimeScale);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(
      records[1]->fail_description,
      "Inference process stopped unexpectedly. See .0000:02:00.0-basic_model.qnf(hw_only).log");
  EXPECT_TRUE(records[1]->networks.empty());
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "stopped because 0000:02:00.0 failed: Inference process stopped unexpectedly. See "
            ".0000:02:00.0-basic_model.qnf(hw_only).log");
  EXPECT_TRUE(log_.sink().contains(
      "trace",
      "[0000:02:00.0] caught exception: <Inference process stopped unexpectedly. See "
      ".0000:02:00.0-basic_model.qnf(hw_only).log>. Stopping " +
          BASE_DIR + "/performance/QV100/basic_model.qnf"));
  EXPECT_FALSE(has_child_process());
}

TEST_F(PerformanceTest, RunWithoutFrameRateLineIsAFailedRun) {
  // The tool keeps running through the whole window but never reports a frame rate.
  quarvelsim::testing::ScopedSession session(host_with_faults(R"({"tool_exits_after_s": 200})"),
                                             kTimeScale);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description,
            "inference reported no frame rate. See .0000:02:00.0-basic_model.qnf(hw_only).log");
  // The failed run is recorded, with status false and a rate of 0, and it is the last one: the
  // module does not go on to heavy_load.
  ASSERT_EQ(records[1]->networks.size(), 1u);
  EXPECT_FALSE(records[1]->networks[0].status);
  EXPECT_EQ(records[1]->networks[0].measured_fps, 0);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  // The healthy module may or may not have recorded its own first run by the time the stop reaches
  // it, so both 0 and 1 are accepted.
  EXPECT_LE(records[0]->networks.size(), 1u);
  EXPECT_FALSE(has_child_process());
}

TEST_F(PerformanceTest, FailedReadingOnOneModuleNeverLeavesTheOtherWaiting) {
  quarvelsim::testing::ScopedSession session(
      host_with_faults(R"({"temperature_fails_after_s": 20})"), kTimeScale);
  // The failing module's part ends with its cause; the other's ends because of it.
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description, "can't read chip temperature");
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "stopped because 0000:02:00.0 failed: can't read chip temperature");
  EXPECT_FALSE(has_child_process());
  // The reading error leaves the run early, so these two checks show that unloading the network
  // and restoring throttling do not depend on a normal end.
  EXPECT_FALSE(session.loaded("0000:02:00.0"));
  EXPECT_TRUE(session.throttling("0000:02:00.0"));
}

TEST_F(PerformanceTest, MixedHostRunsEachModulesOwnNetworks) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [
      {"location": "0000:01:00.0", "arch": "QV100"},
      {"location": "0000:02:00.0", "arch": "QV100L"}]})",
                                             kTimeScale);
  // The configuration's list names the first module's architecture.
  const auto records = run("QV100");
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[1]->networks.size(), 4u);
  EXPECT_EQ(records[1]->networks[0].reference_fps, 502);
  EXPECT_NEAR(records[1]->networks[0].measured_fps, 502, 502 * 0.03);
  EXPECT_EQ(records[0]->networks[0].reference_fps, 1327);
  EXPECT_NEAR(records[0]->networks[0].measured_fps, 1327, 1327 * 0.03);
  // The space after the device id and the slash after the architecture are part of the match:
  // "/QV100/" cannot match a path under "/QV100L/", so the negative check below tells the two
  // directories apart.
  EXPECT_THAT(log(), HasSubstr("running quarvelrtcli run " + BASE_DIR +
                               "/performance/QV100L/heavy_load.qnf -s 0000:02:00.0 "));
  EXPECT_THAT(log(), HasSubstr("running quarvelrtcli run " + BASE_DIR +
                               "/performance/QV100/heavy_load.qnf -s 0000:01:00.0 "));
  EXPECT_THAT(log(), Not(HasSubstr("/performance/QV100/basic_model.qnf -s 0000:02:00.0 ")));
}

TEST_F(PerformanceTest, ModuleStopsAtOnceWhenAnotherEndsTheTest) {
  quarvelsim::testing::ScopedSession session(
      host_with_faults(R"({"alarm": {"event": "overcurrent", "after_s": 10}})"), kTimeScale);
  // The bound of 25 lies between the alarm at 10 and the end of the window at 60, leaving 15
  // seconds for starting the tools and stopping both modules.
  const double start = session.now();
  const auto records = run();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  // The healthy module's run ends within seconds of the alarm, not when its 60 seconds are up.
  EXPECT_LT(session.now() - start, 25);
  EXPECT_FALSE(has_child_process());
  EXPECT_TRUE(session.throttling("0000:01:00.0"));
  EXPECT_FALSE(session.loaded("0000:01:00.0"));
}

struct RatioCase {
  const char* name;
  const char* platform;
  // The first and the second run's judgements, or the parts they start with.
  const char* first_judgement;
  const char* heavy_judgement;
  bool passes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RatioCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const RatioCase& row, std::ostream* out) {
  *out << row.name;
}

// PerformanceTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MinimumRatio : public PerformanceTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(MinimumRatio, JudgesEveryRunAgainstItsReference) {
  const auto& c = GetParam();
  quarvelsim::testing::ScopedSession session(c.platform, kTimeScale);
  // Must be set before run(), where the tester reads it. At 0.9 the limit for heavy_load on this
  // link is 0.9 x 31 = 27.9, so 28 passes and 27 fails.
  config_.minimum_fps_ratio = 0.9;
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = *records[0];
  EXPECT_EQ(passed_, c.passes);
  EXPECT_EQ(record.pass_fail, c.passes ? "Pass" : "Fail");
  // A low rate fails the module's verdict, and ends nothing: every run is made.
  ASSERT_EQ(record.networks.size(), 4u);
  EXPECT_THAT(record.networks[0].judgement, StartsWith(c.first_judgement));
  EXPECT_THAT(record.networks[1].judgement, StartsWith(c.heavy_judgement));
  if (c.passes) {
    EXPECT_EQ(record.fail_description, "");
    for (const auto& run : record.networks) EXPECT_TRUE(run.status);
  } else {
    EXPECT_FALSE(record.networks[1].status);
    // The description has to contain both the hw_only judgement and, below, the streaming one, so
    // low rates are gathered over the runs and the first does not hide the later ones.
    EXPECT_THAT(record.fail_description, HasSubstr(record.networks[1].judgement));
    EXPECT_THAT(record.fail_description,
                HasSubstr(" FPS is below 0.9 x reference 31 FPS (heavy_load, streaming)"));
  }
}

// The starved host gives heavy_load about half of what it needs, so roughly 15 FPS against a limit
// of 27.9. In the last row the speed maps to generation 0, which has no reference; such a run is
// reported as not judged and does not fail the module.
INSTANTIATE_TEST_SUITE_P(
    Hosts, MinimumRatio,
    ::testing::Values(
        RatioCase{"HealthyModulePasses", R"({"devices": [{"location": "0000:01:00.0"}]})",
                  "measured ", "measured ", true},
        // heavy_load needs about 16 Gbit/s of the host; it gets 8.
        RatioCase{"StarvedModuleFails",
                  R"({"host": {"pcie_budget_mbps": 8000},
                      "devices": [{"location": "0000:01:00.0"}]})",
                  "measured ", "measured ", false},
        RatioCase{"LinkFasterThanTheTableIsNotJudged",
                  R"({"devices": [{"location": "0000:01:00.0",
                      "link": {"speed": "16.0 GT/s PCIe", "width": 4}}]})",
                  "not judged: no reference for QV100 on Gen 0 (16.0 GT/s, not in the table) x4, "
                  "x64 host (basic_model, hw_only)",
                  "not judged: no reference for QV100 on Gen 0 (16.0 GT/s, not in the table) x4, "
                  "x64 host (heavy_load, hw_only)",
                  true}),
    [](const auto& row) { return std::string(row.param.name); });

// The same starved host as in StarvedModuleFails, but with the ratio left at its default. A rate
// under 25 would fail at 0.9, yet here it is only recorded, with an empty judgement.
TEST_F(PerformanceTest, RatesAreNotJudgedWithoutARatio) {
  quarvelsim::testing::ScopedSession session(R"({"host": {"pcie_budget_mbps": 8000},
      "devices": [{"location": "0000:01:00.0"}]})",
                                             kTimeScale);
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Pass");
  ASSERT_EQ(records[0]->networks.size(), 4u);
  EXPECT_LT(records[0]->networks[1].measured_fps, 25);
  EXPECT_TRUE(records[0]->networks[1].status);
  EXPECT_EQ(records[0]->networks[1].judgement, "");
}

// The fields follow the parameters of get_reference_fps: lanes before generation, host before
// device. ReferenceNetwork holds both pairs the other way round, and as each pair shares a type, a
// swap still compiles and just looks up the wrong row.
struct ReferenceCase {
  const char* name;
  qit::PerformanceModel::ModelType model;
  int lanes;
  int generation;
  const char* host;
  const char* device;
  int fps;
};

void PrintTo(const ReferenceCase& row, std::ostream* out) {
  *out << row.name;
}

class ReferenceLookup : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceLookup, FindsTheFirstMatchingRow) {
  const auto& c = GetParam();
  EXPECT_EQ(PerformanceTester::get_reference_fps(c.model, c.lanes, c.generation, c.host, c.device),
            c.fps);
}

// The last three rows each change one key of BasicGen3x4, so the -1 can only come from that key.
// HeavyArmHost expects 20 where an x64 host on the same link gets 31, which shows that the host
// architecture takes part in the match.
INSTANTIATE_TEST_SUITE_P(
    Table, ReferenceLookup,
    ::testing::Values(ReferenceCase{"BasicGen3x4", basic, 4, 3, "x64", "QV100", 1327},
                      ReferenceCase{"BasicGen3x2", basic, 2, 3, "x64", "QV100", 1325},
                      ReferenceCase{"HeavyGen3x2", heavy_load, 2, 3, "x64", "QV100", 24},
                      ReferenceCase{"HeavyArmHost", heavy_load, 4, 3, "aarch64", "QV100", 20},
                      ReferenceCase{"QV100LBasicGen3x2", basic, 2, 3, "x64", "QV100L", 251},
                      ReferenceCase{"QV100LHeavyGen3x1", heavy_load, 1, 3, "x64", "QV100L", 3},
                      ReferenceCase{"GenerationOutsideTheTable", basic, 4, 0, "x64", "QV100", -1},
                      ReferenceCase{"UnknownArchitecture", basic, 4, 3, "x64", "QV200", -1},
                      ReferenceCase{"ArchitectureIsCaseSensitive", basic, 4, 3, "x64", "qv100",
                                    -1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PerformanceModel, NamesTheNetworkFileOfEachModel) {
  EXPECT_EQ(qit::PerformanceModel::to_string(basic), "basic_model.qnf");
  EXPECT_EQ(qit::PerformanceModel::to_string(heavy_load), "heavy_load.qnf");
  try {
    // The cast makes a value that is neither model. FAIL() returns from the test instead of
    // throwing, so the handler below sees only what to_string raised, and an exception of another
    // type fails the test as uncaught.
    qit::PerformanceModel::to_string(static_cast<qit::PerformanceModel::ModelType>(2));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unidentified model type");
  }
}

}  // namespace
