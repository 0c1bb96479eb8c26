#include "testers/thermal_tester.h"

#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/string_format.h"
#include "device/device_factory.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tester_records.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kTimeScale = 200;
const std::string kFirst = "0000:01:00.0";
const std::string kSecond = "0000:02:00.0";
const std::vector<std::string> kNetworks = {"1.qnf", "28.qnf", "48.qnf", "57.qnf"};

// A module that settles within seconds, so that each network ends after its first window.
std::string module(const std::string& location, const std::string& extra = "") {
  return R"({"location": ")" + location + R"(", "tau_s": 3)" + (extra.empty() ? "" : ", ") + extra +
         "}";
}

std::string host(const std::vector<std::string>& modules) {
  std::string devices;
  for (const auto& m : modules) devices += (devices.empty() ? "" : ", ") + m;
  return R"({"devices": [)" + devices + "]}";
}

ThermalTestParams params(float dtemp, unsigned dsample, float max_power) {
  ThermalTestParams p;
  p.dtemp = dtemp;
  p.dsample = dsample;
  p.max_power = max_power;
  return p;
}

const qit::TestConfig<ThermalTestParams> kDefaults{params(0.3f, 15, 7.0f), {}};

class ThermalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }

  void start_platform(const std::string& platform) {
    session_ = std::make_unique<quarvelsim::testing::ScopedSession>(platform, kTimeScale);
  }
  // For faults the simulator may not know yet: false when it refuses the description.
  bool try_platform(const std::string& platform) {
    try {
      start_platform(platform);
      return true;
    } catch (const std::runtime_error& error) {
      refusal_ = error.what();
      return false;
    }
  }

  std::vector<std::shared_ptr<ThermalTestResults>> run(
      const qit::TestConfig<ThermalTestParams>& config = kDefaults) {
    ThermalTester tester({}, config, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    return qit::testing::records_as<ThermalTestResults>(result_);
  }

  qit::testing::ScopedWorkDir work_dir_{"qit_thermal"};
  qit::testing::LogCapture log_;
  std::unique_ptr<quarvelsim::testing::ScopedSession> session_;
  Result result_;
  bool passed_ = false;
  std::string refusal_;
};

struct Cooling {
  const char* location;
  float ambient;
  float theta;
  int orange;
  int red;
};

TEST_F(ThermalTest, EstimatesTheCoolingOfEachModule) {
  const std::vector<Cooling> coolings = {{"0000:01:00.0", 30, 4, 95, 105},
                                         {"0000:02:00.0", 42, 6.5f, 100, 112}};
  std::vector<std::string> modules;
  for (const auto& c : coolings) {
    modules.push_back(
        module(c.location, string_format(R"("ambient_c": %f, "theta_c_per_w": %f,
        "orange_c": %d, "red_c": %d)",
                                         static_cast<double>(c.ambient),
                                         static_cast<double>(c.theta), c.orange, c.red)));
  }
  start_platform(host(modules));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(passed_);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = *records[i];
    const auto& cooling = coolings[i];
    SCOPED_TRACE(cooling.location);
    EXPECT_EQ(record.device_id, cooling.location);
    EXPECT_EQ(record.test_type, "Temperature Theta Estimation Test");
    EXPECT_EQ(record.pass_fail, "Pass");
    EXPECT_EQ(record.fail_description, "");

    const auto& fit = record.linear_regression_params;
    EXPECT_NEAR(fit.theta, cooling.theta, 0.03 * cooling.theta);
    EXPECT_NEAR(fit.ambient_temp, cooling.ambient, 1.0);
    EXPECT_GE(fit.R_2, 0.9f);
    EXPECT_EQ(record.estimated_thermal_resistance, fit.theta);
    EXPECT_EQ(record.estimated_ambient_temperature, fit.ambient_temp);

    EXPECT_EQ(record.tested_networks, kNetworks);
    ASSERT_EQ(record.power_points.size(), 4u);
    ASSERT_EQ(record.tj_points.size(), 4u);
    ASSERT_EQ(record.inference_durations.size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
      // Each point is a settled one: on the module's line.
      EXPECT_NEAR(record.tj_points[n], cooling.ambient + cooling.theta * record.power_points[n],
                  0.3);
      if (n > 0) {
        EXPECT_GT(record.power_points[n], record.power_points[n - 1]);
      }
      // 15 readings of about 4 s each at least.
      EXPECT_GE(record.inference_durations[n], 55);
    }

    const auto& tables = record.temperature_data;
    EXPECT_THAT(tables.nn_power, ElementsAre(1, 2, 3, 4, 5, 6));
    ASSERT_EQ(tables.max_ta_throttling_enabled.size(), 6u);
    ASSERT_EQ(tables.max_ta_throttling_disabled.size(), 6u);
    for (std::size_t p = 0; p < 6; ++p) {
      const auto power = static_cast<float>(p + 1);
      EXPECT_EQ(tables.max_ta_throttling_enabled[p],
                static_cast<float>(cooling.orange) - power * fit.theta);
      EXPECT_EQ(tables.max_ta_throttling_disabled[p],
                static_cast<float>(cooling.red) - power * fit.theta);
    }
  }
  for (const auto& id : {kFirst, kSecond}) {
    EXPECT_TRUE(session_->throttling(id));
    EXPECT_FALSE(session_->loaded(id));
  }
}

TEST_F(ThermalTest, SensorFailureFailsTheModuleAndEndsTheOther) {
  start_platform(
      host({module(kFirst, R"("faults": {"temperature_fails_after_s": 100})"), module(kSecond)}));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(passed_);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "can't read chip temperature");
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description,
            "stopped because 0000:01:00.0 failed: can't read chip temperature");
  // Both ended in the same network, with the points of the ones before it.
  EXPECT_EQ(records[0]->power_points.size(), records[1]->power_points.size());
  EXPECT_LT(records[0]->power_points.size(), 4u);
  EXPECT_EQ(records[1]->linear_regression_params.theta, 0);
  EXPECT_TRUE(records[1]->temperature_data.nn_power.empty());
  for (const auto& id : {kFirst, kSecond}) {
    EXPECT_TRUE(session_->throttling(id));
    EXPECT_FALSE(session_->loaded(id));
  }
}

TEST_F(ThermalTest, ToolDyingInTheThirdNetworkEndsTheOtherModuleWithTwoPointsEach) {
  if (!try_platform(host({module(kFirst, R"("faults": {"tool_exits_after_s":
                                {"after_s": 5, "network": "48.qnf"}})"),
                          module(kSecond)}))) {
    GTEST_SKIP() << "simulator without per-network faults: " << refusal_;
  }
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(passed_);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "Inference process stopped unexpectedly. See .0000:01:00.0-48.qnf(hw_only).log");
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description,
            "stopped because 0000:01:00.0 failed: Inference process stopped unexpectedly. See "
            ".0000:01:00.0-48.qnf(hw_only).log");
  for (const auto& record : records) {
    EXPECT_EQ(record->tested_networks, (std::vector<std::string>{"1.qnf", "28.qnf"}));
    EXPECT_EQ(record->power_points.size(), 2u);
    EXPECT_EQ(record->tj_points.size(), 2u);
    EXPECT_TRUE(record->temperature_data.nn_power.empty());  // no fit after a failure
  }
}

// Without the thresholds the tables cannot be made; the verdict rests on the fit.
TEST_F(ThermalTest, UnreadableHealthInformationLeavesTheTablesEmpty) {
  if (!try_platform(host({module(kFirst, R"("faults": {"health_info_fails": true})")}))) {
    GTEST_SKIP() << "simulator without the health information fault: " << refusal_;
  }
  const auto records = run();

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Pass");
  EXPECT_EQ(records[0]->fail_description, "");
  EXPECT_NEAR(records[0]->estimated_thermal_resistance, 5.0f, 0.15f);
  EXPECT_TRUE(records[0]->temperature_data.nn_power.empty());
  EXPECT_TRUE(records[0]->temperature_data.max_ta_throttling_enabled.empty());
  EXPECT_TRUE(records[0]->temperature_data.max_ta_throttling_disabled.empty());
  EXPECT_THAT(log_.sink().text(), HasSubstr("can't read the health information"));
}

struct AlarmCase {
  const char* name;
  const char* faulty_module;
  const char* fail_description;
  std::size_t points;
};

class ThermalAlarm : public ThermalTest, public ::testing::WithParamInterface<AlarmCase> {};

// Throttling is off while the networks run: the module's alarms are the test's to act on.
TEST_P(ThermalAlarm, FailsTheModuleAndEndsTheOther) {
  start_platform(host({module(kFirst, GetParam().faulty_module), module(kSecond)}));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(passed_);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, GetParam().fail_description);
  EXPECT_EQ(records[0]->power_points.size(), GetParam().points);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description,
            std::string("stopped because 0000:01:00.0 failed: ") + GetParam().fail_description);
  EXPECT_EQ(records[1]->power_points.size(), GetParam().points);
  for (const auto& id : {kFirst, kSecond}) {
    EXPECT_TRUE(session_->throttling(id));
    EXPECT_FALSE(session_->loaded(id));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Alarms, ThermalAlarm,
    ::testing::Values(
        // 35 + 15 x 3 W passes the red threshold in the second network.
        AlarmCase{"RedTemperature", R"("theta_c_per_w": 15, "orange_c": 70, "red_c": 75)",
                  "test failed due to high temperature", 1},
        // 1.2 A is 3.96 W: the third network draws more.
        AlarmCase{"OverCurrent", R"("overcurrent_a": 1.2)", "test failed due to overcurrent", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThermalTest, MissingIna231OnOneModuleSkipsBoth) {
  start_platform(host({module(kFirst), module(kSecond, R"("ina231": false)")}));
  const auto records = run();

  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record->pass_fail, "Fail");
    EXPECT_EQ(record->fail_description, "Test skipped - unsupported device");
    EXPECT_TRUE(record->power_points.empty());
  }
  EXPECT_FALSE(passed_);
}

// The stability rule, on a module that really runs a network.
class StabilityCheck : public ThermalTest {
 protected:
  void SetUp() override {
    start_platform(host({module(kFirst)}));
    device_ = std::make_shared<qit::Device>(qit::DeviceID(kFirst));
    runner_ = std::make_unique<qit::InferRunnerWithoutThrottling>(device_, nullptr,
                                                                  qit::InferMode::hw_only);
    runner_->run(Tester::get_object_path(*device_, "thermal", "1.qnf"), "", "", 1000000);
  }
  void TearDown() override {
    runner_->stop();
    runner_.reset();
    ThermalTest::TearDown();
  }

  // The check on `samples`, taken at `times` (4.1 s apart when not given).
  bool should_stop(const std::vector<qit::DeviceTemp>& samples, std::vector<double> times = {},
                   const qit::TestConfig<ThermalTestParams>& config = kDefaults) {
    ThermalTester tester({qit::DeviceID(kFirst)}, config, std::make_shared<DeviceFactory>());
    if (times.empty()) times = times_of(samples.size());
    return tester.should_stop(kFirst, samples, times, *runner_);
  }
  static std::vector<double> times_of(std::size_t count) {
    std::vector<double> times;
    for (std::size_t i = 0; i < count; ++i) times.push_back(1e9 + 4.1 * static_cast<double>(i));
    return times;
  }

  // `count` readings whose sensors spread by exactly `spread0` and `spread1`.
  static std::vector<qit::DeviceTemp> readings(std::size_t count, float spread0, float spread1) {
    std::vector<qit::DeviceTemp> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      samples[i].ts0 = i % 2 == 0 ? 0 : spread0;
      samples[i].ts1 = i % 2 == 0 ? spread1 : 0;
    }
    return samples;
  }

  // `count` samples 4.1 s apart of a die warming by 20 C towards 70 C with time constant `tau`
  // after its network was loaded, at 4.5 W plus leakage, the sensors 0.15 C either side of it
  // with noise of up to `noise` C.
  static std::vector<qit::DeviceTemp> warming(std::size_t count, double tau, double noise) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-noise, noise);
    std::vector<qit::DeviceTemp> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double t = 4.1 * static_cast<double>(i);
      const double die = 70.0 - 20.0 * std::exp(-t / tau);
      auto& s = samples[i];
      s.ts0 = static_cast<float>(die - 0.15 + jitter(random));
      s.ts1 = static_cast<float>(die + 0.15 + jitter(random));
      s.average = (s.ts0 + s.ts1) * 0.5f;
      s.power = static_cast<float>(4.5 + 0.01 * (die - 25));
      s.has_power = true;
    }
    return samples;
  }

  std::shared_ptr<qit::Device> device_;
  std::unique_ptr<qit::InferRunnerWithoutThrottling> runner_;
};

// The network runs until the die's settled temperature is known to within half of `dtemp`
// either side, from samples spanning at least one and a half time constants: a module that
// settles at once stops after its first window; a slow one runs on although its last window
// moved less than `dtemp`; sensors noisier than `dtemp` need
// many more samples than a window to pin it.
TEST_F(StabilityCheck, StopsOnceTheSettledTemperatureIsKnown) {
  struct Case {
    const char* name;
    std::size_t count;
    double tau;
    double noise;
    bool stops;
  };
  for (const Case& c : {Case{"settled at once, one window", 15, 2, 0.02, true},
                        Case{"slow, one window", 15, 100, 0.02, false},
                        Case{"slow, 1.2 time constants", 30, 100, 0.02, false},
                        Case{"slow, 1.8 time constants", 45, 100, 0.02, true},
                        Case{"very slow, its last window quiet", 90, 20000, 0.02, false},
                        Case{"settled, sensors far noisier than dtemp", 30, 2, 2.0, false}}) {
    SCOPED_TRACE(c.name);
    const auto samples = warming(c.count, c.tau, c.noise);
    EXPECT_EQ(should_stop(samples), c.stops);
  }
  // The quiet window of the very slow module would have stopped it by its spread alone.
  const auto quiet = warming(90, 20000, 0.02);
  EXPECT_LT(quiet.back().ts0 - quiet[quiet.size() - 15].ts0, 0.3f);

  EXPECT_FALSE(should_stop(readings(14, 0, 0)));
  EXPECT_TRUE(log_.sink().contains("trace", "[" + kFirst +
                                                "] not stopping - not enough "
                                                "samples (14 < 15)"));
}

// A tool slow to load its network leaves idle samples before the new curve: the check waits for
// a window of samples on the curve itself, since a handful of them can fit a curve that has
// already settled (here, the first seconds of a slow warming taken for a fast one).
TEST_F(StabilityCheck, WaitsForAWindowOfSamplesSinceTheNetworkWasLoaded) {
  const auto with_idle_start = [](std::size_t loaded) {
    std::vector<qit::DeviceTemp> samples(20);
    for (auto& s : samples) {
      s.ts0 = 40.65f;
      s.ts1 = 40.95f;
      s.power = 1.16f;
      s.has_power = true;
    }
    for (std::size_t i = 0; i < loaded; ++i) {
      // A die that rose 0.1 C with time constant 4 s, just as the samples began.
      const double die = 40.9 - 0.1 * std::exp(-4.1 * static_cast<double>(i) / 4.0);
      auto& s = samples.emplace_back();
      s.ts0 = static_cast<float>(die - 0.15);
      s.ts1 = static_cast<float>(die + 0.15);
      s.power = 1.655f;
      s.has_power = true;
    }
    return samples;
  };
  EXPECT_FALSE(should_stop(with_idle_start(6)));
  EXPECT_TRUE(log_.sink().contains("trace", "[" + kFirst +
                                                "] not stopping - not enough samples since the "
                                                "network was loaded (6 < 15)"));
  EXPECT_TRUE(should_stop(with_idle_start(16)));
}

// The operating point is the settled one: temperature and power where the curve ends, not
// where the samples stopped.
TEST_F(StabilityCheck, OperatingPointIsWhereTheDieSettles) {
  auto samples = warming(45, 100, 0.02);
  // The first reading, before the network was loaded, belongs to the previous state.
  samples.front().power = 1.0f;
  samples.front().ts0 = samples.front().ts1 = 20.0f;
  const auto point = estimate_operating_point(samples, times_of(samples.size()));
  ASSERT_TRUE(point.has_value());
  EXPECT_NEAR(point->temperature, 70.0, 0.05);
  EXPECT_NEAR(point->power, 4.5 + 0.01 * 45, 0.002);
  EXPECT_NEAR(point->time_constant, 100, 5);
}

TEST_F(StabilityCheck, ClosedStreamsInTheToolsLogMeanTheInferenceDied) {
  std::ofstream(runner_->get_infer_output_path(), std::ios::app) << "\nstream: closed streams";
  try {
    should_stop(readings(15, 0, 0));
    FAIL() << "no error";
  } catch (const InferFailed& error) {
    EXPECT_EQ(std::string(error.what()),
              "Inference process stopped unexpectedly. See .0000:01:00.0-1.qnf(hw_only).log");
  }
}

TEST_F(StabilityCheck, EndedToolMeansTheInferenceDied) {
  runner_->stop();
  EXPECT_THROW(should_stop(readings(15, 0, 0)), InferFailed);
}

TEST(LinearRegression, FitsTheLineThroughThePoints) {
  const auto [slope, intercept, r2] = linear_regression({2, 4, 6, 8}, {50, 60, 70, 80});
  EXPECT_FLOAT_EQ(slope, 5);
  EXPECT_FLOAT_EQ(intercept, 40);
  EXPECT_FLOAT_EQ(r2, 1);

  const auto [slope2, intercept2, r2_2] = linear_regression({1, 2, 3, 4}, {10, 14, 11, 16});
  EXPECT_FLOAT_EQ(slope2, 1.5f);
  EXPECT_FLOAT_EQ(intercept2, 9);
  EXPECT_NEAR(r2_2, 1 - 11.5 / 22.75, 1e-5);
}

struct FitCase {
  const char* name;
  std::vector<float> powers;
  std::vector<float> temperatures;
  float max_power;
  bool bad;
  const char* description;  // a prefix
  float theta;
  float ambient;
  std::size_t table_size;
};

class FitAndTables : public ThermalTest, public ::testing::WithParamInterface<FitCase> {};

// Orange 110 and red 120, as in the four-point example.
TEST_P(FitAndTables, FollowFromThePointsAndTheThresholds) {
  start_platform(host({module(kFirst, R"("orange_c": 110, "red_c": 120)")}));
  ThermalTester tester({qit::DeviceID(kFirst)}, kDefaults, std::make_shared<DeviceFactory>());
  ThermalTestResults record;
  record.test_parameters = params(0.3f, 15, GetParam().max_power);
  const bool bad = tester.calc_linear_regression(
      qit::Device(qit::DeviceID(kFirst)), GetParam().powers, GetParam().temperatures, &record);

  EXPECT_EQ(bad, GetParam().bad);
  EXPECT_THAT(record.fail_description, StartsWith(GetParam().description));
  const auto& fit = record.linear_regression_params;
  EXPECT_FLOAT_EQ(fit.theta, GetParam().theta);
  EXPECT_FLOAT_EQ(fit.ambient_temp, GetParam().ambient);
  EXPECT_TRUE(std::isfinite(fit.R_2));
  EXPECT_EQ(record.estimated_thermal_resistance, fit.theta);
  EXPECT_EQ(record.estimated_ambient_temperature, fit.ambient_temp);
  const auto& tables = record.temperature_data;
  ASSERT_EQ(tables.nn_power.size(), GetParam().table_size);
  ASSERT_EQ(tables.max_ta_throttling_enabled.size(), GetParam().table_size);
  ASSERT_EQ(tables.max_ta_throttling_disabled.size(), GetParam().table_size);
  for (std::size_t i = 0; i < GetParam().table_size; ++i) {
    EXPECT_EQ(tables.nn_power[i], static_cast<std::uint8_t>(i + 1));
    EXPECT_FLOAT_EQ(tables.max_ta_throttling_enabled[i],
                    110 - static_cast<float>(i + 1) * fit.theta);
    EXPECT_FLOAT_EQ(tables.max_ta_throttling_disabled[i],
                    120 - static_cast<float>(i + 1) * fit.theta);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitAndTables,
    ::testing::Values(
        FitCase{"FourPointExample", {2, 4, 6, 8}, {50, 60, 70, 80}, 7.0f, false, "", 5, 40, 6},
        FitCase{"ScatteredPointsStillGiveTables",
                {1, 2, 3, 4},
                {10, 14, 11, 16},
                7.0f,
                true,
                "bad linear fit: 0.494505",
                1.5f,
                9,
                6},
        FitCase{"OneWattMaximumGivesNoTables",
                {2, 4, 6, 8},
                {50, 60, 70, 80},
                1.0f,
                false,
                "",
                5,
                40,
                0},
        FitCase{"TablesStopAtTheLargestCountablePower",
                {2, 4, 6, 8},
                {50, 60, 70, 80},
                1000.0f,
                false,
                "",
                5,
                40,
                255},
        // Stuck sensors: nothing moves with the power, R squared is not a number.
        FitCase{"TemperaturesThatDoNotMoveAreABadFit",
                {2, 4, 6, 8},
                {60, 60, 60, 60},
                7.0f,
                true,
                "bad linear fit: the die temperature does not change with power",
                0,
                60,
                6},
        FitCase{"OnePowerGivesNoLine",
                {3, 3, 3, 3},
                {50, 60, 70, 80},
                7.0f,
                true,
                "bad linear fit: fewer than two different power points",
                0,
                0,
                0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
