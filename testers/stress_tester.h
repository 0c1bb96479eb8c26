#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "app/config.h"
#include "device/notification_subscriber.h"
#include "inference/infer_mode.h"
#include "testers/worker_tester.h"

class StressTestResult : public TestDetails {
 public:
  ~StressTestResult() override = default;

  float expected_temperature_inf = 0;    // C; 0 in the long-term flow
  float optimal_temperature_charge = 0;  // C
  float optimal_time_constant = 0;       // s
  std::string output_msg;
  StressTestParameters test_parameters;
  std::vector<float> average_temperature_measurements;
  std::uint32_t run_seconds = 0;
  double fps = 0;
};

/// The frame rate in the last "fps" column of the first data row of the CSV text `csv`. Raises
/// std::runtime_error "Header 'fps' not found in the CSV file." (also for a stream that cannot be
/// read), "No data found in the CSV file." or "No valid FPS value in the CSV file: '<field>'".
double read_fps(std::istream& csv);

/// A module's temperature thresholds from its health information, C.
struct TemperatureLimits {
  float orange = 0;  // throttling
  float red = 0;     // critical: the absolute maximum
};

/// One device's stress run: its stop rules, its failure causes and its record. The first
/// failure cause (an alarm, a monitoring error, the tool ending early) is the one recorded.
class IStressTestFlowHandle {
 public:
  /// `csv_path` is where the tool writes its frame rate; empty when no rate is expected.
  IStressTestFlowHandle(const std::string& device_id, StressTestParameters parameters,
                        std::string csv_path);
  virtual ~IStressTestFlowHandle() = default;
  IStressTestFlowHandle(const IStressTestFlowHandle&) = delete;
  IStressTestFlowHandle& operator=(const IStressTestFlowHandle&) = delete;

  /// True once the test failed or more than `duration` seconds passed since `start_time`.
  virtual bool should_stop(long start_time);
  /// The record of the run, from its samples and the seconds it took.
  virtual StressTestResult generate_results_object(std::vector<qit::DeviceTemp> samples,
                                                   unsigned elapsed_seconds) = 0;

  /// An alarm of the device (any status but NO_EVENT) fails the test.
  void on_infer_status_changed(qit::InferRunSubscriptionStatus status);
  /// A sample that could not be read fails the test.
  void on_monitor_exception(const std::exception& error);
  /// The inference tool ended before its run length: fails the test, pointing at its log.
  void on_inference_stopped(const std::string& log_path);

  bool test_ok() const { return test_ok_; }
  const std::string& csv_path() const { return csv_path_; }
  const StressTestParameters& parameters() const { return parameters_; }

  /// The module's thresholds the predicted temperature is checked against; without them
  /// (`limits` empty) `why_unknown` says why they could not be read.
  void set_temperature_limits(std::optional<TemperatureLimits> limits, std::string why_unknown);
  /// When each sample of the list was taken, in seconds, by its index; NaN (or no entry) for a
  /// reading the test did not take itself (the one a red alarm adds).
  void set_sample_times(std::vector<double> times) { sample_times_ = std::move(times); }

  /// The frame rate in the CSV file at csv_path; raises the errors of read_fps.
  double get_fps();
  /// Whether `measured` lies within 1 % of `expected` and within 3 frames per second.
  static bool fps_diff(double expected, double measured);

 protected:
  /// Pass or fail, frame rate, run length and averages: what both flows record.
  StressTestResult common_result(const std::vector<qit::DeviceTemp>& samples,
                                 unsigned elapsed_seconds);

  /// Fails `record` for `cause`, joined to an earlier cause with " and ".
  void add_failure(StressTestResult& record, const std::string& cause);

  StressTestParameters parameters_;
  std::shared_ptr<spdlog::logger> logger_;
  std::optional<TemperatureLimits> limits_;
  std::vector<double> sample_times_;
  std::string limits_unknown_ = "the module's temperature limits were not read";

 private:
  void fail(const std::string& description);
  // Adds `cause` to the description, after " and " when there is one already.
  void add_to_description(const std::string& cause);

  std::atomic<bool> test_ok_{true};
  std::mutex result_mutex_;  // guards result_.fail_description
  StressTestResult result_;
  std::string csv_path_;
};

/// Runs for the configured duration and reports the temperatures seen.
class StressTestLongTermFlowHandle : public IStressTestFlowHandle {
 public:
  using IStressTestFlowHandle::IStressTestFlowHandle;
  StressTestResult generate_results_object(std::vector<qit::DeviceTemp> samples,
                                           unsigned elapsed_seconds) override;
};

/// Runs until the temperature stops rising (at most the duration) and predicts the settled
/// temperature from a first-order model fitted to the samples at their measured times. A
/// prediction needs a minute of samples; one that reaches the module's red threshold fails
/// the device, one that reaches its orange threshold is said in the model sentence.
class StressTestTinfPredictionFlowHandle : public IStressTestFlowHandle {
 public:
  StressTestTinfPredictionFlowHandle(const std::string& device_id, StressTestParameters parameters,
                                     std::string csv_path,
                                     std::shared_ptr<qit::DeviceTempList> samples);
  /// The base rule, then: stop once the last twelve samples rose by less than 0.1 C.
  bool should_stop(long start_time) override;
  StressTestResult generate_results_object(std::vector<qit::DeviceTemp> samples,
                                           unsigned elapsed_seconds) override;

 private:
  std::shared_ptr<qit::DeviceTempList> samples_;
};

/// Keeps one network running on every module, throttling off, for a long time, watching its
/// temperatures, alarms, the tool itself and, where expected, the frame rate it reaches.
class StressTester : public WorkerTester<StressTestResult> {
 public:
  StressTester(std::vector<qit::DeviceID> device_ids,
               const qit::TestConfig<StressTestParameters>& parameters,
               std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;

  /// The whole test on one device.
  StressTestResult run_thermal_stress_test(qit::Device device);
  /// The device's flow: the prediction flow when its parameters ask for it.
  std::unique_ptr<IStressTestFlowHandle> create_flow_handle(
      qit::Device& device, std::shared_ptr<qit::DeviceTempList> samples);

  /// The CSV file the tool writes the device's frame rate to: one per device, so that modules
  /// running at once never read each other's figures.
  static std::string csv_path_for(const std::string& device_id);
  /// The module's temperature thresholds, or empty and why they cannot be read.
  static std::pair<std::optional<TemperatureLimits>, std::string> read_temperature_limits(
      qit::Device& device);

 protected:
  StressTestResult run_on_device(qit::Device device) override {
    return run_thermal_stress_test(device);
  }
  std::string record_type() const override;
  /// With the module's parameters.
  StressTestResult first_record(qit::Device& device) override;

 private:
  const qit::TestConfig<StressTestParameters>& parameters_;
};
