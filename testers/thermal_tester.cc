#include "testers/thermal_tester.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/clock.h"
#include "app/errors.h"
#include "app/string_format.h"
#include "testers/test_catalogue.h"

namespace {

const std::string TERMINATION_TEXT = "termination was requested.";
// nn_power counts whole watts in 8 bits.
constexpr int MAX_TABLE_POWER = 255;

void append_description(std::string& description, const std::string& text) {
  if (!description.empty()) description += ". ";
  description += text;
}

// The first alarm status the runner reported during this device's test, if any. Shared with
// the runner's observers, which run on the runtime's notification thread.
class AlarmLatch {
 public:
  void raise(qit::InferRunSubscriptionStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_) status_ = status;
  }
  /// Why the device fails, once an alarm came.
  std::optional<std::string> failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_) return std::nullopt;
    return alarm_failure_text(*status_);
  }

 private:
  std::mutex mutex_;
  std::optional<qit::InferRunSubscriptionStatus> status_;
};

// The console line of a network's end: its last reading, or the device alone without one.
std::string last_line(const std::string& id, const std::vector<qit::DeviceTemp>& samples) {
  return samples.empty() ? "[" + id + "] no reading" : samples.back().str();
}

// The network's load shows in the power: samples before it, and the first one after it, which
// may straddle it, belong to the previous state and are left out of the fit.
constexpr float kLoadedPowerShare = 0.9f;
// A window smaller than this shows no spread.
constexpr std::size_t kLeastWindow = 2;
// Fits are made about this many times over a network's run, whatever its length.
constexpr std::size_t kFitsPerRun = 50;

// How far the two sensors moved over the last `window` samples: the larger spread of the two.
float movement(const std::vector<qit::DeviceTemp>& samples, std::size_t window) {
  window = std::min(window, samples.size());
  if (window == 0) return 0;
  const auto spread = [&](float qit::DeviceTemp::*sensor) {
    const auto [low, high] = std::minmax_element(
        samples.end() - static_cast<std::ptrdiff_t>(window), samples.end(),
        [&](const qit::DeviceTemp& a, const qit::DeviceTemp& b) { return a.*sensor < b.*sensor; });
    return (*high).*sensor - (*low).*sensor;
  };
  return std::max(spread(&qit::DeviceTemp::ts0), spread(&qit::DeviceTemp::ts1));
}

std::size_t window_of(const ThermalTestParams& params) {
  return std::max<std::size_t>(params.dsample, kLeastWindow);
}

// The first sample at the network's load (see kLoadedPowerShare).
std::size_t first_loaded_sample(const std::vector<qit::DeviceTemp>& samples) {
  if (samples.empty()) return 0;
  const float loaded = kLoadedPowerShare * samples.back().power;
  return static_cast<std::size_t>(
      std::find_if(samples.begin(), samples.end(),
                   [&](const qit::DeviceTemp& s) { return s.power >= loaded; }) -
      samples.begin());
}

}  // namespace

std::optional<SettledEstimate> estimate_operating_point(const std::vector<qit::DeviceTemp>& samples,
                                                        const std::vector<double>& times) {
  if (samples.empty() || times.size() != samples.size()) return std::nullopt;
  std::vector<SettlingSample> points;
  for (std::size_t i = first_loaded_sample(samples) + 1; i < samples.size(); ++i) {
    const auto& s = samples[i];
    points.push_back({times[i], 0.5 * (static_cast<double>(s.ts0) + s.ts1), s.power});
  }
  return estimate_settled(points);
}

// What one device's worker shares with the observers of its runner and of the barrier, which
// may still run after the worker has returned.
struct ThermalTester::DeviceRun {
  // Termination observers outlive this call (the barrier keeps them): they share the flag.
  std::shared_ptr<std::atomic<bool>> terminated = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AlarmLatch> alarm = std::make_shared<AlarmLatch>();
  bool tool_running = false;  // started and not yet stopped by the worker
};

std::tuple<float, float, float> linear_regression(const std::vector<float>& x,
                                                  const std::vector<float>& y) {
  const auto n = static_cast<float>(x.size());
  float sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum_x += x[i];
    sum_y += y[i];
    sum_xx += x[i] * x[i];
    sum_xy += x[i] * y[i];
  }
  const float slope = (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x);
  const float intercept = (sum_y - sum_x * slope) / n;

  const float mean_y = sum_y / n;
  float ss_res = 0, ss_tot = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float residual = y[i] - (slope * x[i] + intercept);
    ss_res += residual * residual;
    ss_tot += (y[i] - mean_y) * (y[i] - mean_y);
  }
  return {slope, intercept, 1 - ss_res / ss_tot};
}

ThermalTester::ThermalTester(std::vector<qit::DeviceID> ids,
                             qit::TestConfig<ThermalTestParams> config,
                             std::shared_ptr<IDeviceFactory> factory)
    : WorkerTester(std::move(ids), std::move(factory),
                   WorkerOptions{/*in_step=*/true, /*needs_ina231=*/true}),
      config_(std::move(config)) {}

std::string ThermalTester::name() const {
  return test_row(TestKind::thermal_theta).display_name;
}

std::string ThermalTester::record_type() const {
  return test_row(TestKind::thermal_theta).record_type;
}

void ThermalTester::stop_infer(qit::InferRunnerWithoutThrottling& runner,
                               const std::string& device_id, const std::string& network) const {
  logger->trace("[{}] stopping inference ({})", device_id, network);
  runner.stop();
}

bool ThermalTester::should_stop(const std::string& id, const std::vector<qit::DeviceTemp>& samples,
                                const std::vector<double>& times,
                                qit::InferRunnerWithoutThrottling& runner) const {
  logger->trace("[{}] checking if should stop infer", id);
  const std::string stopped =
      "Inference process stopped unexpectedly. See " + runner.get_infer_output_path();
  if (!runner.is_running()) throw InferFailed(stopped);

  const std::string log_path = runner.get_infer_output_path();
  logger->trace("[{}] child process still running", id);
  logger->trace("[{}] checking errors in log file: {}", id, log_path);
  std::ifstream log(log_path);
  if (!log) {
    logger->trace("can't open log file {}", log_path);
  } else {
    for (std::string line; std::getline(log, line);) {
      if (line.find("closed streams") != std::string::npos) throw InferFailed(stopped);
    }
  }

  const ThermalTestParams params = config_.get(qit::DeviceID(id));
  const std::size_t window = window_of(params);
  if (samples.size() < window) {
    logger->trace("[{}] not stopping - not enough samples ({} < {})", id, samples.size(), window);
    return false;
  }
  // A tool that was slow to load its network leaves only a few samples on the new curve: a
  // handful of them can fit a curve that has already settled, their noise estimated as nothing.
  const std::size_t loaded = samples.size() - first_loaded_sample(samples);
  if (loaded < window) {
    logger->trace("[{}] not stopping - not enough samples since the network was loaded ({} < {})",
                  id, loaded, window);
    return false;
  }
  // A fit costs a pass over every sample per time constant: on a long run, one every few
  // samples is enough.
  const std::size_t every = std::max<std::size_t>(1, samples.size() / kFitsPerRun);
  if ((samples.size() - window) % every != 0) return false;

  const auto estimate = estimate_operating_point(samples, times);
  const double tolerance = 0.5 * static_cast<double>(params.dtemp);
  const bool stop = estimate && settles_within(*estimate, tolerance);
  if (estimate) {
    logger->trace(
        "[{}] {}stopping: settles at {:.3f} C +- {:.3f} C (tolerance {:.3f} C), time constant "
        "{:.0f} s over {:.0f} s of samples, moved {:.3f} C over the last {} samples",
        id, stop ? "" : "not ", estimate->temperature, estimate->uncertainty, tolerance,
        estimate->time_constant, estimate->span, movement(samples, window), window);
  } else {
    logger->trace("[{}] not stopping: too few samples since the network was loaded", id);
  }
  return stop;
}

bool ThermalTester::calc_linear_regression(qit::Device device, const std::vector<float>& powers,
                                           const std::vector<float>& temperatures,
                                           ThermalTestResults* record) {
  const std::string id = device.id();
  // A line needs two different powers; with fewer, slope and R squared are not numbers.
  if (std::set<float>(powers.begin(), powers.end()).size() < 2) {
    append_description(record->fail_description,
                       "bad linear fit: fewer than two different power points");
    logger->trace("[{}] {}", id, record->fail_description);
    return true;
  }

  const auto [slope, intercept, r2] = linear_regression(powers, temperatures);
  record->linear_regression_params = LinearRegressionResult{slope, intercept, r2};
  bool bad_fit = false;
  if (!std::isfinite(r2)) {
    // Temperatures that do not move with the power: stuck sensors, not a cooling.
    record->linear_regression_params.R_2 = 0;
    append_description(record->fail_description,
                       "bad linear fit: the die temperature does not change with power");
    bad_fit = true;
  } else if (static_cast<double>(r2) < 0.9) {
    append_description(record->fail_description,
                       "bad linear fit: " + string_format("%f", static_cast<double>(r2)));
    bad_fit = true;
  }
  if (bad_fit) logger->trace("[{}] {}", id, record->fail_description);
  record->estimated_ambient_temperature = intercept;
  record->estimated_thermal_resistance = slope;

  auto runtime = device.get();
  const auto first = runtime->get_health_information();
  const auto second = runtime->get_health_information();
  if (!first || !second) {
    const auto status = !first ? first.status() : second.status();
    logger->warn("[{}] can't read the health information (status {}): no ambient tables", id,
                 static_cast<int>(status));
    return bad_fit;
  }
  const auto orange = static_cast<float>(first->orange_temperature_threshold);
  const auto red = static_cast<float>(second->red_temperature_threshold);
  logger->trace("red temperature threshold: {}", red);
  logger->trace("orange temperature threshold: {}", orange);

  const float max_power = record->test_parameters.max_power;
  auto& tables = record->temperature_data;
  for (int p = 1; p <= MAX_TABLE_POWER && max_power > static_cast<float>(p); ++p) {
    const auto power = static_cast<float>(p);
    tables.nn_power.push_back(static_cast<std::uint8_t>(p));
    tables.max_ta_throttling_enabled.push_back(orange - power * slope);
    tables.max_ta_throttling_disabled.push_back(red - power * slope);
  }
  return bad_fit;
}

ThermalTestResults ThermalTester::first_record(qit::Device& device) {
  ThermalTestResults record = WorkerTester::first_record(device);
  record.test_parameters = config_.get(qit::DeviceID(record.device_id));
  return record;
}

ThermalTestResults ThermalTester::run_thermal_theta_estimation_test(qit::Device device) {
  auto shared_device = std::make_shared<qit::Device>(device);
  qit::InferRunnerWithoutThrottling runner(shared_device, nullptr, qit::InferMode::hw_only);
  const std::string id = device.id();
  ThermalTestResults record = first_record(device);

  DeviceRun run;
  try {
    for (const auto& network : thermal_networks) {
      const NetworkEnd end = run_network(device, runner, network, run, record);
      if (end == NetworkEnd::failed) return record;
      if (end == NetworkEnd::terminated) break;
    }
  } catch (const std::exception& error) {
    // The others must not wait for this device: the test ends on every module.
    abandon(id, run.tool_running ? &runner : nullptr, Leave::shut_down, error.what());
    throw;
  }

  const bool terminated = *run.terminated;
  if (record.power_points.empty() || record.tj_points.empty()) {
    record.pass_fail = terminated ? "Fail" : "Pass";
  } else if (terminated) {
    record.pass_fail = "Fail";
  } else {
    const bool bad_fit =
        calc_linear_regression(device, record.power_points, record.tj_points, &record);
    record.pass_fail = bad_fit ? "Fail" : "Pass";
  }
  if (record.pass_fail == "Fail" && terminated) {
    // Which module ended the test, and why; the barrier is shut down by a failing module only.
    const std::string because = stopped_because();
    append_description(record.fail_description, because.empty() ? TERMINATION_TEXT : because);
  }
  return record;
}

ThermalTester::NetworkEnd ThermalTester::run_network(qit::Device& device,
                                                     qit::InferRunnerWithoutThrottling& runner,
                                                     const std::string& network, DeviceRun& run,
                                                     ThermalTestResults& record) {
  const std::string id = device.id();
  auto terminated = run.terminated;
  auto alarm = run.alarm;

  console.clear();
  infer_sync->observe_termination([terminated, id, log = logger] {
    log->trace("[{}] stopping: termination was requested", id);
    terminated->store(true);
  });
  logger->trace("[{}] sync point start ({})", id, network);
  infer_sync->arrive_and_wait(nullptr);

  logger->trace("[{}] starting infer ({})", id, network);
  runner.observe([alarm, id, log = logger](qit::InferRunSubscriptionStatus status) {
    if (status == qit::NO_EVENT) return;
    log->info(
        "Inference Runner Observer for device ({}) updated running status to {}, declaring "
        "test as failure",
        id, static_cast<int>(status));
    alarm->raise(status);
  });
  const std::int64_t start = qit::clock().now_seconds();
  runner.run(get_object_path(device, "thermal", network), "", "", time_to_run);
  run.tool_running = true;

  logger->trace("[{}] starting monitor ({})", id, network);
  std::vector<qit::DeviceTemp> samples;
  std::vector<double> times;  // when each sample was taken: the middle of its readings
  std::optional<std::string> failure;
  try {
    while (true) {
      if (auto alarmed = alarm->failure()) throw InferFailed(*alarmed);
      if (should_stop(id, samples, times, runner)) break;
      if (*terminated) break;
      if (static_cast<double>(qit::clock().now_seconds() - start) > kLongestSettlingSeconds) {
        const ThermalTestParams params = config_.get(qit::DeviceID(id));
        throw std::runtime_error(string_format(
            "%s did not settle within %.0f s: its die temperature moved %.2f C over the last "
            "%zu samples",
            network.c_str(), kLongestSettlingSeconds,
            static_cast<double>(movement(samples, window_of(params))), window_of(params)));
      }
      const double before = qit::clock().now();
      samples.push_back(device.get_temperature(kReadingsPerSample));
      times.push_back(0.5 * (before + qit::clock().now()));
      console.emit(id, samples.back().str());
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }

  std::int64_t end = 0;
  if (!failure) {
    logger->trace("[{}] sync point stop ({})", id, network);
    infer_sync->arrive_and_wait(nullptr);
    stop_infer(runner, id, network);
    run.tool_running = false;
    end = qit::clock().now_seconds();
    // The module ran on unwatched while it waited for the others: an alarm then counts.
    failure = alarm->failure();
  }

  if (failure) {
    logger->trace("[{}] caught exception: <{}>. Stopping {}", id, *failure, network);
    append_description(record.fail_description, *failure);
    console.set_const_buffer(id, last_line(id, samples) + ". Failed");
    shut_down_because(id, *failure);
    if (run.tool_running) {
      stop_infer(runner, id, network);
      run.tool_running = false;
    }
    record.pass_fail = "Fail";
    return NetworkEnd::failed;
  }

  if (*terminated) {
    console.set_const_buffer(id, last_line(id, samples) + ". Terminated");
    return NetworkEnd::terminated;
  }

  console.set_const_buffer(id, last_line(id, samples) + ". Stable [" + network + "]");
  // The operating point is where the die settles with this network, and the power it then
  // draws (leakage grows with the temperature): both from the curve fitted to the samples.
  const auto settled = estimate_operating_point(samples, times);
  if (!settled) return NetworkEnd::next;  // stopped before it could be estimated: nothing to keep
  logger->info("[{}] {} settles at {:.2f} C +- {:.2f} C drawing {:.3f} W (time constant {:.0f} s)",
               id, network, settled->temperature, settled->uncertainty, settled->power,
               settled->time_constant);
  record.power_points.push_back(static_cast<float>(settled->power));
  record.tj_points.push_back(static_cast<float>(settled->temperature));
  record.tested_networks.push_back(network);
  record.inference_durations.push_back(end - start);
  return NetworkEnd::next;
}
