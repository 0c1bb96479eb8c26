/*
 * Checks the stress test on two levels. The handle tests drive one flow handle directly: they move
 * a clock by hand, feed it alarms, errors, limits, samples and sample times, and then read the
 * record from generate_results_object, so everything fed in has to come before that call. The run
 * tests start a whole StressTester on a simulated platform whose virtual time can pass many times
 * faster than real time, and compare the records with the captured log and the state the modules
 * are left in. The clock is global to the process, so a test that replaces it also has to take its
 * own clock out again.
 */
#include "testers/stress_tester.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/clock.h"
#include "app/install_paths.h"
#include "sim/model/description.h"
#include "sim/model/physics.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tester_records.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The order matters: the run tests expect records[0] to belong to FIRST and records[1] to SECOND.
const std::string FIRST = "0000:01:00.0";
const std::string SECOND = "0000:02:00.0";
const std::string kThermalNetwork = BASE_DIR + "/thermal/QV100/57.qnf";
constexpr double kNetworkPowerW = 6.0;  // what 57.qnf draws at 25 C

// The values enter StressTestParameters by position and in another order than the arguments: the
// frame rate stands before the prediction flag, and the duration comes last. A new field in that
// struct has to be matched here.
StressTestParameters params(unsigned duration_s, bool prediction = false, unsigned fps = 0,
                            const std::string& network = kThermalNetwork) {
  return StressTestParameters{"", network, fps, prediction, duration_s};
}

// All three readings get the same value, so a result cannot depend on which of them a flow looks
// at.
qit::DeviceTemp sample(float average) {
  qit::DeviceTemp reading;
  reading.average = average;
  reading.ts0 = average;
  reading.ts1 = average;
  return reading;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on to read it. Binary mode keeps the line ends exactly as given, which
// the carriage return case relies on.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A clock the test moves by hand.
class ManualClock : public qit::Clock {
 public:
  double now() override { return now_; }
  // Waiting takes no real time: it only moves the clock on, so a later now() sees the wait as
  // having passed.
  void sleep_for(double seconds) override { now_ += seconds; }
  double now_ = 1000;
};

// ---------------------------------------------------------------------------------------------
// The flow handles on their own

class StressFlowHandle : public ::testing::Test {
 protected:
  // Installed before each test body, so that should_stop measures its duration against clock_.
  // TearDown takes it out again, because the setting would otherwise reach the tests that run
  // afterwards in the same process.
  void SetUp() override { qit::set_clock(clock_); }
  void TearDown() override { qit::set_clock(nullptr); }

  // Shared between the fixture and the code under test, so a test that changes now_ here changes
  // the time the handle sees.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  qit::testing::LogCapture log_;
  qit::testing::ScopedWorkDir work_;
};

// The limit is strict. With a start of 1000 and a duration of 60 s, a clock at 1060 means exactly
// 60 s have passed and the run goes on; at 1061 it is 61 s and the run stops.
TEST_F(StressFlowHandle, LongTermFlowStopsOnlyAfterMoreThanItsDuration) {
  StressTestLongTermFlowHandle handle(FIRST, params(60), "");
  const long start = 1000;
  clock_->now_ = 1060;
  EXPECT_FALSE(handle.should_stop(start));
  clock_->now_ = 1061;
  EXPECT_TRUE(handle.should_stop(start));
  EXPECT_TRUE(log_.sink().contains("trace", "Test duration has passed, stopping"));
}

// The clock stays at 1000, which is also the start time, so the duration rule cannot fire and only
// the temperature rule is tested. The rise counts from the first of the twelve samples to the
// last: 20.0 to 20.05 stops the run, while 20.0 to 20.1 does not, since the rise has to be below
// 0.1.
TEST_F(StressFlowHandle, PredictionFlowStopsWhenTwelveSamplesRoseLessThanATenth) {
  struct Case {
    const char* name;
    float last;
    bool stops;
  };
  for (const Case& c : {Case{"rise of 0.05", 20.05f, true}, Case{"rise of 0.1", 20.1f, false},
                        Case{"rise of 2", 22.0f, false}}) {
    // The handle keeps this same list, so samples appended after its construction are visible to
    // the next should_stop call. Each case needs a new list, because the rule looks at the latest
    // twelve samples.
    auto samples = std::make_shared<qit::DeviceTempList>();
    StressTestTinfPredictionFlowHandle handle(FIRST, params(3600, true), "", samples);
    // Eleven nearly flat samples rise by only 0.01 C, yet must not stop the run: with fewer than
    // twelve there is no verdict, or a test would end right after its start.
    for (int i = 0; i < 11; ++i) {
      samples->readings.push_back(sample(i == 0 ? 20.0f : 20.01f));
      EXPECT_FALSE(handle.should_stop(1000)) << c.name << ": only " << i + 1 << " samples";
    }
    samples->readings.push_back(sample(c.last));
    EXPECT_EQ(handle.should_stop(1000), c.stops) << c.name;
  }
  EXPECT_TRUE(log_.sink().contains("trace", "Temperature is not rising, stopping"));
}

// Three causes arrive in turn, and the record names only the first, the overcurrent alarm. A later
// cause does not replace it or get appended; the monitoring error is found in the log as a warning
// instead. The failure also stops the run at once, although none of its 3600 s have passed.
TEST_F(StressFlowHandle, FirstFailureCauseIsTheOneRecorded) {
  StressTestLongTermFlowHandle handle(FIRST, params(3600), "");
  handle.on_infer_status_changed(qit::OVERCURRENT);
  handle.on_monitor_exception(std::runtime_error("can't read chip temperature"));
  handle.on_infer_status_changed(qit::OVERTEMPERATURE);
  EXPECT_TRUE(handle.should_stop(1000));
  EXPECT_TRUE(log_.sink().contains("trace", "Test failed, stopping"));
  const auto record = handle.generate_results_object({sample(50)}, 12);
  EXPECT_EQ(record.pass_fail, "Fail");
  EXPECT_EQ(record.fail_description, "Inference failed due to overcurrent error");
  EXPECT_TRUE(log_.sink().contains(
      "warning",
      "stress on device 0000:01:00.0 failed: Failed due to monitoring error can't "
      "read chip temperature"));
}

TEST_F(StressFlowHandle, FailureTextsOfEachCause) {
  struct Case {
    std::function<void(IStressTestFlowHandle&)> cause;
    std::string description;
  };
  const std::vector<Case> cases = {
      {[](auto& h) { h.on_infer_status_changed(qit::OVERCURRENT); },
       "Inference failed due to overcurrent error"},
      {[](auto& h) { h.on_infer_status_changed(qit::OVERTEMPERATURE); },
       "Inference failed due to over temperature error"},
      {[](auto& h) { h.on_infer_status_changed(qit::OTHER_EVENT); },
       "Inference failed due to unknown error"},
      {[](auto& h) { h.on_monitor_exception(std::runtime_error("can't read power")); },
       "Failed due to monitoring error can't read power"},
      {[](auto& h) { h.on_inference_stopped(".x.log"); },
       "Inference process stopped unexpectedly. See .x.log"},
  };
  for (const auto& c : cases) {
    // Each cause needs its own handle, since a handle keeps the first cause it was given and would
    // report that one for all later rows.
    StressTestLongTermFlowHandle handle(FIRST, params(3600), "");
    c.cause(handle);
    const auto record = handle.generate_results_object({}, 0);
    EXPECT_EQ(record.pass_fail, "Fail");
    EXPECT_EQ(record.fail_description, c.description);
  }
}

TEST_F(StressFlowHandle, FpsDiffAtItsBounds) {
  struct Case {
    double expected, measured;
    bool within;
  };
  for (const Case& c : {Case{200, 198.5, true}, Case{200, 197.5, false}, Case{200, 202, false},
                        Case{200, 201.99, true}, Case{1000, 998, true}, Case{1000, 996.5, false},
                        Case{1000, 1003, false}, Case{0, 0, false}}) {
    EXPECT_EQ(IStressTestFlowHandle::fps_diff(c.expected, c.measured), c.within)
        << c.expected << " vs " << c.measured;
  }
}

struct CsvCase {
  const char* name;
  const char* content;  // nullptr: no file
  double fps;           // when `error` is empty
  // Empty for a row whose rate can be read; otherwise the exact text of the exception, which the
  // record then repeats after its own prefix.
  const char* error;
};

// Derives from the handle fixture, so every CSV row gets a new manual clock, log capture and work
// directory, and the file of one row cannot be read by the next.
class StressCsv : public StressFlowHandle, public ::testing::WithParamInterface<CsvCase> {};

// A readable row ends at the early return, because its rate need not match the 300 expected here.
// An unreadable one is checked twice: get_fps raises the error to its caller, whereas
// generate_results_object turns the same error into a failure text and still records the
// temperatures.
TEST_P(StressCsv, ReadsTheLastFpsColumnOfTheFirstRow) {
  const CsvCase& c = GetParam();
  if (c.content != nullptr) write_text(".rate.csv", c.content);
  StressTestLongTermFlowHandle handle(FIRST, params(60, false, 300), ".rate.csv");
  const std::string error = c.error;
  if (error.empty()) {
    EXPECT_DOUBLE_EQ(handle.get_fps(), c.fps);
    return;
  }
  try {
    handle.get_fps();
    // Reached only when get_fps returned normally. The failure is not fatal, so the record below
    // is still checked.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), error);
  }
  // In the record the unreadable rate fails the device and the run goes on.
  const auto record = handle.generate_results_object({sample(40)}, 60);
  EXPECT_EQ(record.pass_fail, "Fail");
  EXPECT_EQ(record.fail_description, "FPS could not be read: " + error);
  EXPECT_EQ(record.average_temperature_measurements, std::vector<float>{40});
}

INSTANTIATE_TEST_SUITE_P(
    Files, StressCsv,
    ::testing::Values(
        CsvCase{"TimestampAndFps", "timestamp,fps\n12,301.25\n", 301.25, ""},
        CsvCase{"CarriageReturns", "fps,frames\r\n299.5,10\r\n", 299.5, ""},
        CsvCase{"LastFpsColumnCounts", "fps,x,fps\n1,2,3\n", 3, ""},
        CsvCase{"NoFpsHeader", "fps_avg,latency\n1,2\n", 0,
                "Header 'fps' not found in the CSV file."},
        CsvCase{"NoFile", nullptr, 0, "Header 'fps' not found in the CSV file."},
        CsvCase{"EmptyFile", "", 0, "Header 'fps' not found in the CSV file."},
        CsvCase{"HeaderOnly", "frames,fps\n", 0, "No data found in the CSV file."},
        CsvCase{"RowShorterThanHeader", "frames,fps\n12\n", 0, "No data found in the CSV file."},
        CsvCase{"NoNumber", "fps\nabc\n", 0, "No valid FPS value in the CSV file: 'abc'"},
        CsvCase{"EmptyField", "frames,fps\n12,\n", 0, "No valid FPS value in the CSV file: ''"},
        CsvCase{"NotANumberText", "fps\nnan\n", 0, "No valid FPS value in the CSV file: 'nan'"},
        CsvCase{"InfinityText", "fps\ninf\n", 0, "No valid FPS value in the CSV file: 'inf'"}),
    [](const auto& row) { return std::string(row.param.name); });

// The rate of 290 misses 300 by 10 frames, beyond both bounds. Unlike a second alarm, a failure
// found while the record is built is appended to the earlier cause with " and ", and the measured
// rate is kept even though it failed.
TEST_F(StressFlowHandle, RateOutOfToleranceIsJoinedToAnEarlierCause) {
  write_text(".rate.csv", "fps\n290\n");
  StressTestLongTermFlowHandle handle(FIRST, params(60, false, 300), ".rate.csv");
  handle.on_infer_status_changed(qit::OVERCURRENT);
  const auto record = handle.generate_results_object({}, 60);
  EXPECT_EQ(record.fail_description,
            "Inference failed due to overcurrent error and FPS is not as expected");
  EXPECT_DOUBLE_EQ(record.fps, 290);
}

// Samples about 4.1 s apart of a die rising from `t0` by `rise` C with time constant `tau`, and
// the times they were taken at.
struct Warming {
  std::vector<qit::DeviceTemp> samples;
  std::vector<double> times;
};
// For example, warming(2, 40, 20, 600, 60) gives samples of 40 C and 40 + 20 * (1 - exp(-0.1)) =
// 41.9 C, taken at 5000 s and 5060 s. The span covered is spacing * (count - 1), so one sample
// covers no time at all.
Warming warming(std::size_t count, double t0, double rise, double tau, double spacing = 4.1) {
  Warming w;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = spacing * static_cast<double>(i);
    w.samples.push_back(sample(static_cast<float>(t0 + rise * (1 - std::exp(-t / tau)))));
    // The times start at 5000 rather than 0, so a fit has to work with differences between them
    // and not with the values themselves.
    w.times.push_back(5000 + t);
  }
  return w;
}

// Orange at 100 C, where the module would throttle, and red at 110 C, which fails it.
constexpr TemperatureLimits kLimits{100, 110};

// Less than a minute of samples shows too little of the curve: no prediction, and the message
// says why.
TEST_F(StressFlowHandle, PredictionNeedsAMinuteOfSamples) {
  struct Case {
    const char* name;
    Warming run;
    bool predicts;
  };
  for (const Case& c : {Case{"one sample", warming(1, 40, 20, 600), false},
                        Case{"59 s", warming(2, 40, 20, 600, 59), false},
                        Case{"60 s", warming(2, 40, 20, 600, 60), true},
                        Case{"a quarter of an hour", warming(220, 40, 20, 600), true}}) {
    SCOPED_TRACE(c.name);
    auto list = std::make_shared<qit::DeviceTempList>();
    StressTestTinfPredictionFlowHandle handle(FIRST, params(3600, true), "", list);
    handle.set_temperature_limits(kLimits, "");
    // The span is taken from these times and not from the 900 s passed as the run length: the 59 s
    // and 60 s cases differ in nothing else, and exactly 60 s is already enough.
    handle.set_sample_times(c.run.times);
    const auto record = handle.generate_results_object(c.run.samples, 900);
    EXPECT_EQ(record.pass_fail, "Pass");
    if (c.predicts) {
      // The start temperature plus the 7 C margin is the least a prediction for a warming module
      // can give. The cases without one leave all three model fields at 0.
      EXPECT_GT(record.expected_temperature_inf, 40 + 7);
      EXPECT_THAT(record.output_msg, StartsWith("In regard to the thermal model"));
    } else {
      EXPECT_EQ(record.expected_temperature_inf, 0);
      EXPECT_EQ(record.optimal_temperature_charge, 0);
      EXPECT_EQ(record.optimal_time_constant, 0);
      EXPECT_THAT(record.output_msg,
                  ::testing::EndsWith("less than the 60 s a prediction needs: no settled "
                                      "temperature is predicted"));
    }
  }
}

// What the prediction (with its margin) means against the module's thresholds: at the red one
// the module fails, at the orange one it would throttle, and without them nothing is decided.
TEST_F(StressFlowHandle, PredictionAgainstTheModulesLimits) {
  // With the margin the rows predict 40 + 40 + 7 = 87 C, 40 + 55 + 7 = 102 C and 40 + 64 + 7 = 111
  // C, against thresholds of 100 and 110. At 111 C only the critical limit is reported and the
  // message ends with the plain model sentence; with unknown limits the same 111 C passes and the
  // message says it was not checked.
  struct Case {
    const char* name;
    double rise;  // settles at 40 + rise; predicted 7 C above
    std::optional<TemperatureLimits> limits;
    const char* pass_fail;
    const char* description;
    const char* message_end;
  };
  for (const Case& c : {
           Case{"far below", 40, kLimits, "Pass", "", "[s]"},
           Case{"would throttle", 55, kLimits, "Pass", "",
                "; the module would throttle: predicted settled temperature 102.00 C reaches "
                "the throttling limit 100 C"},
           Case{"critical", 64, kLimits, "Fail",
                "predicted settled temperature 111.00 C reaches the critical limit 110 C", "[s]"},
           Case{"limits unknown", 64, std::nullopt, "Pass", "",
                "; the prediction was not checked against the module's limits: its health "
                "information cannot be read (status 15)"},
       }) {
    SCOPED_TRACE(c.name);
    auto list = std::make_shared<qit::DeviceTempList>();
    StressTestTinfPredictionFlowHandle handle(FIRST, params(3600, true), "", list);
    // The reason is passed in every row but must appear only where the limits are empty, which the
    // expected message ends show.
    handle.set_temperature_limits(c.limits, "its health information cannot be read (status 15)");
    // Ten time constants: the largest rise is the whole rise less 0.002 C, and the first Tcharge
    // candidate, 0.001 C above it, is the best.
    const auto run = warming(1500, 40, c.rise, 600);
    handle.set_sample_times(run.times);
    const auto record = handle.generate_results_object(run.samples, 6150);
    EXPECT_NEAR(record.expected_temperature_inf, 40 + c.rise + 7, 0.5);
    EXPECT_EQ(record.pass_fail, c.pass_fail);
    EXPECT_EQ(record.fail_description, c.description);
    EXPECT_THAT(record.output_msg, ::testing::EndsWith(c.message_end));
  }
}

// A module far slower than its run, or than the search range: the prediction says it is
// uncertain, and why.
TEST_F(StressFlowHandle, UncertainPredictionIsSaid) {
  struct Case {
    const char* name;
    std::size_t samples;
    double tau;
    const char* says;  // empty: certain
  };
  // 880 samples 4.1 s apart cover 879 * 4.1 = 3604 s. That is more than half of 2600 s, so the
  // first row is certain, but far less than half of 40000 s. The 2634 samples of the last row
  // cover about 10795 s, and there the reason given is that the fitted constant stops at the edge
  // of the range searched.
  for (const Case& c :
       {Case{"usual", 880, 2600, ""},
        Case{"an hour of a far slower module", 880, 40000,
             "; prediction uncertain: the samples cover 3604 s, less than half the time constant"},
        Case{"three hours of a module slower than the search range", 2634, 30000,
             "; prediction uncertain: the time constant lies at the edge of the search range"}}) {
    SCOPED_TRACE(c.name);
    auto list = std::make_shared<qit::DeviceTempList>();
    StressTestTinfPredictionFlowHandle handle(FIRST, params(3600, true), "", list);
    handle.set_temperature_limits(kLimits, "");
    const auto run = warming(c.samples, 40, 20, c.tau);
    handle.set_sample_times(run.times);
    const auto record = handle.generate_results_object(run.samples, 3600);
    // The fitted constant is compared, to within a tenth, only where the prediction is certain; in
    // the other rows it is not expected to be close to the real one.
    if (*c.says == '\0') {
      EXPECT_THAT(record.output_msg, ::testing::Not(HasSubstr("prediction uncertain")));
      EXPECT_NEAR(record.optimal_time_constant, c.tau, 0.1 * c.tau);
    } else {
      EXPECT_THAT(record.output_msg, HasSubstr(c.says));
    }
  }
}

// An empty list and a list without a value above 0 C get different messages. In both, the model
// fields keep their 0.
TEST_F(StressFlowHandle, PredictionWithoutAUsableSample) {
  auto samples = std::make_shared<qit::DeviceTempList>();
  StressTestTinfPredictionFlowHandle handle(FIRST, params(3600, true), "", samples);
  for (const auto& [taken, message] :
       {std::pair{std::vector<qit::DeviceTemp>{},
                  "No temperature was measured: no settled temperature is predicted"},
        std::pair{std::vector<qit::DeviceTemp>{sample(0), sample(-1)},
                  "No temperature above 0 C was measured: no settled temperature is predicted"}}) {
    // The times span 100 s, so the one minute rule cannot be what prevents the prediction.
    handle.set_sample_times({5000, 5100});  // a minute and more
    const auto record = handle.generate_results_object(taken, 0);
    EXPECT_EQ(record.output_msg, message);
    EXPECT_EQ(record.expected_temperature_inf, 0);
    EXPECT_EQ(record.optimal_temperature_charge, 0);
    EXPECT_EQ(record.optimal_time_constant, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Whole runs on the simulated platform

// A module description with the given cooling and extra keys.
std::string module(const std::string& location, const std::string& extra = "") {
  // The extra text is a list of bare JSON members without braces, for example "tau_s": 250, and
  // the comma before it is added only when there is some. A comma with nothing after it would make
  // the JSON invalid.
  return R"({"location": ")" + location + R"(", "arch": "QV100")" +
         (extra.empty() ? "" : ", " + extra) + "}";
}
std::string host(const std::vector<std::string>& modules) {
  std::string text = R"({"devices": [)";
  // The separator goes before every entry but the first, so one module or several both give a
  // valid array.
  for (std::size_t i = 0; i < modules.size(); ++i) text += (i ? ", " : "") + modules[i];
  return text + "]}";
}

class StressRun : public ::testing::Test {
 protected:
  // Runs the tester and returns the records found in result_. The tester keeps a reference to its
  // configuration, which is therefore a fixture member filled in before the tester is built. An
  // entry in per_device applies to the module named in its selected_pcie_id; the others use the
  // defaults.
  std::vector<std::shared_ptr<StressTestResult>> run(
      const StressTestParameters& defaults, std::vector<StressTestParameters> per_device = {}) {
    config_.default_params = defaults;
    config_.device_params = std::move(per_device);
    StressTester tester({}, config_, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    return qit::testing::records_as<StressTestResult>(result_);
  }

  // Samples taken on `device`, each logged with its power once its readings are averaged.
  std::size_t samples_taken(const std::string& device) {
    std::size_t count = 0;
    for (const auto& line : log_.sink().lines()) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // Including the device keeps the samples of two modules apart.
      if (line.rfind("trace [" + device + "] power and temperature: ", 0) == 0) ++count;
    }
    return count;
  }

  qit::testing::LogCapture log_;
  qit::testing::ScopedWorkDir work_;
  qit::TestConfig<StressTestParameters> config_;
  Result result_;
  bool passed_ = false;
};

TEST_F(StressRun, HourLongRunOnTwoModulesPassesAndKeepsEverySample) {
  quarvelsim::testing::ScopedSession session("", 1000);
  const auto records = run(params(3600));
  EXPECT_TRUE(passed_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pass_fail, "Pass") << record->fail_description;
    EXPECT_EQ(record->test_type, "Thermal Stress Test");
    EXPECT_GE(record->run_seconds, 3600u);
    // It ends with the sample after which the hour had passed; at this clock a busy machine's
    // stall of a few tenths of a real second is minutes of virtual time.
    EXPECT_LT(record->run_seconds, 3900u);
    // One sample every five readings a second apart, less what a busy machine delays.
    EXPECT_GT(record->average_temperature_measurements.size(), 100u);
    // Five readings a second apart include four waits, so a sample takes at least 4 s and an hour
    // holds at most 900.
    EXPECT_LE(record->average_temperature_measurements.size(), 3600u / 4);
    // Every sample taken is kept, but the one after which the duration had passed.
    const auto taken = samples_taken(record->device_id);
    // The difference may be one or none: one when the last sample ended after the duration had
    // passed and was dropped.
    EXPECT_GE(record->average_temperature_measurements.size() + 1, taken);
    EXPECT_LE(record->average_temperature_measurements.size(), taken);
    EXPECT_GT(record->average_temperature_measurements.back(),
              record->average_temperature_measurements.front() + 10);
    EXPECT_EQ(record->output_msg, "");
    EXPECT_EQ(record->expected_temperature_inf, 0);
  }
  EXPECT_EQ(records[0]->device_id, FIRST);
  EXPECT_EQ(records[1]->device_id, SECOND);
  EXPECT_EQ(result_.generic_info.tests_summary.size(), 2u);
  for (const auto& location : {FIRST, SECOND}) {
    // However the run went, the module must be left as it was found: no network loaded, and
    // throttling, which the test turns off, switched on again.
    EXPECT_FALSE(session.loaded(location));
    EXPECT_TRUE(session.throttling(location));
    EXPECT_TRUE(log_.sink().contains(
        "trace", "[" + location + "] starting inference (will run for 3600 seconds)"));
  }
}

// The tester's own clock moves only as its samples wait: each sample takes four seconds, so the
// sixteenth ends at 64 s, after a 60-second duration, and is not kept; the fifteenth ends at
// 60 s exactly and is.
TEST_F(StressRun, SampleAfterWhichTheDurationHadPassedIsNotKept) {
  class SteppingClock : public qit::Clock {
   public:
    double now() override {
      // The lock lets several threads read and advance the clock at once; without it a read during
      // a write would be a data race.
      std::lock_guard<std::mutex> lock(mutex_);
      return now_;
    }
    void sleep_for(double seconds) override {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += seconds;
    }

   private:
    std::mutex mutex_;
    double now_ = 1000;
  };
  quarvelsim::testing::ScopedSession session(host({module(FIRST)}), 1);
  qit::set_clock(std::make_shared<SteppingClock>());
  // A destructor does the reset, so it also happens when the ASSERT below leaves the test early.
  // This fixture has no TearDown that would do it.
  struct Restore {
    ~Restore() { qit::set_clock(nullptr); }
  } restore;

  const auto records = run(params(60));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Pass") << records[0]->fail_description;
  EXPECT_EQ(samples_taken(FIRST), 16u);
  EXPECT_EQ(records[0]->average_temperature_measurements.size(), 15u);
  EXPECT_EQ(records[0]->run_seconds, 64u);
}

TEST_F(StressRun, PredictionStopsOnceSettledAndPredictsTheSettledTemperature) {
  const std::string cooled = module(FIRST, R"("ambient_c": 30, "theta_c_per_w": 2, "tau_s": 250)");
  quarvelsim::testing::ScopedSession session(host({cooled}), 200);
  const auto records = run(params(3600, true));
  ASSERT_EQ(records.size(), 1u);
  const auto& record = *records[0];
  EXPECT_EQ(record.pass_fail, "Pass") << record.fail_description;
  EXPECT_TRUE(log_.sink().contains("trace", "Temperature is not rising, stopping"));
  // Well below the 3600 s duration, which shows that the temperature rule ended the run and not
  // the time limit.
  EXPECT_LT(record.run_seconds, 3000u);

  const auto description = quarvelsim::parse_description(host({cooled})).devices.front();
  // The expected value comes from the simulator's own physics, applied to the same description the
  // session was started with. The prediction must lie 7 C above it, the margin the flow adds.
  const double settled = quarvelsim::settled_temperature(description, kNetworkPowerW);
  EXPECT_NEAR(record.expected_temperature_inf, settled + 7, 1.0);
  EXPECT_NEAR(record.optimal_time_constant, 250, 100);
  EXPECT_THAT(record.output_msg, StartsWith("In regard to the thermal model such that"));
}

TEST_F(StressRun, OvercurrentAlarmAtMinuteTenEndsTheRunWithinASample) {
  quarvelsim::testing::ScopedSession session(
      host({module(FIRST, R"("faults": {"alarm": {"event": "overcurrent", "after_s": 600}})")}),
      200);
  const auto records = run(params(24 * 3600));
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "Inference failed due to overcurrent error");
  EXPECT_GE(records[0]->run_seconds, 600u);
  EXPECT_LT(records[0]->run_seconds, 24u * 3600);
  // The sample under way when the alarm came is the last one.
  const auto lines = log_.sink().lines();
  const auto alarm =
      std::find(lines.begin(), lines.end(),
                "trace received 2 notification from device [0000:01:00.0]. stopping inference");
  // Without this check a missing line would leave an empty range below, and the count of at most
  // one sample would hold for no reason.
  ASSERT_NE(alarm, lines.end());
  EXPECT_LE(std::count_if(alarm, lines.end(),
                          [](const std::string& line) {
                            return line.rfind("trace [0000:01:00.0] power and temperature: ", 0) ==
                                   0;
                          }),
            1);
  EXPECT_TRUE(log_.sink().contains(
      "info", "Inference Runner Observer for device (0000:01:00.0) updated running status to 2"));
  EXPECT_FALSE(session.loaded(FIRST));
  EXPECT_TRUE(session.throttling(FIRST));
}

TEST_F(StressRun, SensorFailureIsAMonitoringError) {
  quarvelsim::testing::ScopedSession session(
      host({module(FIRST, R"("faults": {"temperature_fails_after_s": 100})")}), 100);
  const auto records = run(params(3600));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "Failed due to monitoring error can't read chip temperature");
  EXPECT_LT(records[0]->run_seconds, 200u);
  // The samples read before the sensor failed at 100 s stay in the record.
  EXPECT_FALSE(records[0]->average_temperature_measurements.empty());
  EXPECT_FALSE(session.loaded(FIRST));
}

TEST_F(StressRun, ToolEndingBeforeItsRunLengthFailsTheModule) {
  struct Case {
    const char* name;
    std::string faults;
    std::string network;
  };
  const std::string missing = (work_.path() / "missing.qnf").string();
  for (const Case& c :
       {Case{"ends after 30 s", R"("faults": {"tool_exits_after_s": 30})", kThermalNetwork},
        Case{"never runs", "", missing}}) {
    quarvelsim::testing::ScopedSession session(host({module(FIRST, c.faults)}), 500);
    // The records are read back from result_, which would otherwise still hold the one of the
    // previous case and break the count of one.
    result_ = Result{};
    const auto records = run(params(600, false, 0, c.network));
    ASSERT_EQ(records.size(), 1u) << c.name;
    // The log name uses only the file name of the network, not its directory, so the expected text
    // is built the same way.
    const std::string network_name = std::filesystem::path(c.network).filename().string();
    EXPECT_EQ(records[0]->fail_description,
              "Inference process stopped unexpectedly. See .0000:01:00.0-" + network_name +
                  "(hw_only).log")
        << c.name;
    EXPECT_LT(records[0]->run_seconds, 300u) << c.name;  // long before its 600 s
  }
}

// A tool that fails just before its run is over ends within the time the worker allows a tool
// for its own end; its failure status still fails the module. At 20 the 8 s between its end and
// the run's are 0.4 s of real time, which a busy machine still keeps.
TEST_F(StressRun, ToolFailingJustBeforeTheEndFailsTheModule) {
  quarvelsim::testing::ScopedSession session(
      host({module(FIRST, R"("faults": {"tool_exits_after_s": 52})")}), 20);
  const auto records = run(params(60));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "Inference process stopped unexpectedly. See .0000:01:00.0-" +
                std::filesystem::path(kThermalNetwork).filename().string() + "(hw_only).log");
}

TEST_F(StressRun, UserNetworkWithExpectedRateOnTwoModulesReadsEachModulesOwnRate) {
  quarvelsim::testing::ScopedSession session("", 100);
  const std::string network = BASE_DIR + "/performance/QV100/basic_model.qnf";
  // A stale rate file that would pass the second module must not be read.
  write_text(StressTester::csv_path_for(SECOND), "fps\n1400\n");
  StressTestParameters second = params(60, false, 1400, network);
  second.selected_pcie_id = SECOND;
  // The default of 1327 applies to the first module and the override of 1400 to the second. Both
  // really run at about 1327.4, so the first is off by 0.4 and passes, and the second is off by
  // more than 70 and fails. Had the second read its stale 1400, or its rate been compared with the
  // default, it would have passed.
  const auto records = run(params(60, false, 1327, network), {second});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Pass") << records[0]->fail_description;
  EXPECT_NEAR(records[0]->fps, 1327.4, 3);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description, "FPS is not as expected");
  EXPECT_NEAR(records[1]->fps, 1327.4, 3);
  EXPECT_TRUE(std::filesystem::exists(StressTester::csv_path_for(FIRST)));
  EXPECT_TRUE(std::filesystem::exists(StressTester::csv_path_for(SECOND)));
}

// The tool's log is named after the network: a name too long for a file fails that module with
// the log's error, and the other runs its whole time.
TEST_F(StressRun, NetworkNameTooLongForItsLogFailsOnlyThatModule) {
  quarvelsim::testing::ScopedSession session("", 100);
  // The file name alone has 304 characters, above the 255 that common Linux file systems allow,
  // and the log name adds the device and a suffix to it.
  const std::string long_name = (work_.path() / (std::string(300, 'n') + ".qnf")).string();
  StressTestParameters first = params(60, false, 0, long_name);
  first.selected_pcie_id = FIRST;
  const auto records = run(params(60), {first});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_THAT(records[0]->fail_description,
              StartsWith("Failed creating inference log at .0000:01:00.0-nnn"));
  EXPECT_THAT(records[0]->fail_description, HasSubstr("File name too long"));
  // The record of a module that failed before its tool ran still carries that module's own
  // parameters, not the defaults.
  EXPECT_EQ(records[0]->test_parameters.tested_qnf, long_name);
  EXPECT_EQ(records[1]->pass_fail, "Pass") << records[1]->fail_description;
  EXPECT_GE(records[1]->run_seconds, 60u);
  EXPECT_FALSE(passed_);
  EXPECT_TRUE(session.throttling(FIRST));
  EXPECT_TRUE(session.throttling(SECOND));
}

TEST_F(StressRun, UnreadableRateFailsTheModuleAndKeepsTheRun) {
  // The failing tool must be seen ending, and the healthy one writing its rate, before the
  // one-minute run ends: three seconds of real time at 20, which a busy machine or a sanitized
  // build (slower still, at 10) starts a tool in.
  const bool sanitized = qit::testing::kAddressSanitizer || qit::testing::kThreadSanitizer;
  quarvelsim::testing::ScopedSession session("", sanitized ? 10 : 20);
  // The first module's tool never writes a rate: its network does not exist.
  const std::string network = BASE_DIR + "/performance/QV100/basic_model.qnf";
  // This stale rate would satisfy the expected 1327. The error expected below is the one a missing
  // file gives, so the old figure must be gone by the time the rate is read.
  write_text(StressTester::csv_path_for(FIRST), "fps\n1327.4\n");
  StressTestParameters first = params(60, false, 1327, (work_.path() / "none.qnf").string());
  first.selected_pcie_id = FIRST;
  const auto records = run(params(60, false, 1327, network), {first});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_THAT(records[0]->fail_description,
              StartsWith("Inference process stopped unexpectedly. See "));
  // The tool's early end is recorded first and the unreadable rate is joined to it, so one
  // description holds both causes.
  EXPECT_THAT(records[0]->fail_description,
              HasSubstr(" and FPS could not be read: Header 'fps' not found in the CSV file."));
  EXPECT_EQ(records[1]->pass_fail, "Pass") << records[1]->fail_description;
}

}  // namespace
