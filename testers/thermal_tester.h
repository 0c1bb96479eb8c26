#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/config.h"
#include "inference/infer_runner_without_throttling.h"
#include "testers/settling_fit.h"
#include "testers/worker_tester.h"

/// The straight line Tj = theta * P + ambient_temp through the operating points.
struct LinearRegressionResult {
  float theta = 0;
  float ambient_temp = 0;
  float R_2 = 0;
};

/// For each whole power P, the highest ambient temperature that keeps the die below the
/// orange (throttling) and the red (protection) threshold.
struct TemperatureData {
  std::vector<float> max_ta_throttling_enabled;
  std::vector<float> max_ta_throttling_disabled;
  std::vector<std::uint8_t> nn_power;
};

class ThermalTestResults : public TestDetails {
 public:
  ~ThermalTestResults() override = default;

  LinearRegressionResult linear_regression_params;
  TemperatureData temperature_data;
  ThermalTestParams test_parameters;
  float estimated_ambient_temperature = 0;
  float estimated_thermal_resistance = 0;
  std::vector<float> tj_points;
  std::vector<float> power_points;
  std::vector<std::int64_t> inference_durations;
  std::vector<std::string> tested_networks;
};

/// Least-squares line through (x, y): {slope, intercept, R squared}.
std::tuple<float, float, float> linear_regression(const std::vector<float>& x,
                                                  const std::vector<float>& y);

/// Where the die settles with the network that drew `samples` (in time order, from the start of
/// the network; `times` holds when each was taken, in seconds): a first-order curve fitted to
/// the samples taken once the network was loaded. Empty with too few of them.
std::optional<SettledEstimate> estimate_operating_point(const std::vector<qit::DeviceTemp>& samples,
                                                        const std::vector<double>& times);

/// The longest a network runs waiting for its operating point to settle, in seconds.
inline constexpr double kLongestSettlingSeconds = 3 * 3600;

/// Estimates each module's thermal resistance and the ambient temperature from four networks
/// of different power, each run until the die temperature has settled, all modules in step.
class ThermalTester : public WorkerTester<ThermalTestResults> {
 public:
  ThermalTester(std::vector<qit::DeviceID> device_ids, qit::TestConfig<ThermalTestParams> config,
                std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;

  /// The whole test on one device. A failure inside a network is the record's outcome; other
  /// errors end the test on every device and are raised.
  ThermalTestResults run_thermal_theta_estimation_test(qit::Device device);
  /// Whether the die's settled temperature is known: to within half the device's `dtemp` either
  /// side, from at least `dsample` samples (see estimate_operating_point and settles_within).
  /// Raises InferFailed when the tool has ended or its log says it closed its streams.
  bool should_stop(const std::string& device_id, const std::vector<qit::DeviceTemp>& samples,
                   const std::vector<double>& times,
                   qit::InferRunnerWithoutThrottling& runner) const;
  /// Fits the points into `record`, with the ambient tables; true when the fit is bad.
  bool calc_linear_regression(qit::Device device, const std::vector<float>& powers,
                              const std::vector<float>& temperatures, ThermalTestResults* record);
  void stop_infer(qit::InferRunnerWithoutThrottling& runner, const std::string& device_id,
                  const std::string& network) const;

  const std::vector<std::string> thermal_networks = {"1.qnf", "28.qnf", "48.qnf", "57.qnf"};
  const unsigned time_to_run = 1000000000;  // the test always stops the tool itself

 protected:
  ThermalTestResults run_on_device(qit::Device device) override {
    return run_thermal_theta_estimation_test(device);
  }
  /// With the module's parameters.
  ThermalTestResults first_record(qit::Device& device) override;
  std::string record_type() const override;

 private:
  struct DeviceRun;
  enum class NetworkEnd {
    next,        // the network settled: on to the next one
    terminated,  // another module ended the test
    failed,      // this module failed: its record is final
  };

  // Runs one network in step with the others until the die temperature settles, and adds its
  // hottest point to `record`. Raises what is no outcome of the test.
  NetworkEnd run_network(qit::Device& device, qit::InferRunnerWithoutThrottling& runner,
                         const std::string& network, DeviceRun& run, ThermalTestResults& record);

  qit::TestConfig<ThermalTestParams> config_;
};
