#include "testers/stress_tester.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "app/clock.h"
#include "app/logger.h"
#include "app/string_format.h"
#include "inference/csv_fields.h"
#include "inference/infer_runner_without_throttling.h"
#include "testers/test_catalogue.h"
#include "testers/tinf_fit.h"

namespace {

constexpr std::size_t kRiseWindowSamples = 12;
constexpr double kLeastRise = 0.1;
constexpr float kPredictionMargin = 7.0f;
// Less than this many seconds of samples shows too little of the curve to predict from.
constexpr double kLeastPredictionSpan = 60.0;
// A sample drawing less than this share of the run's last power was taken before the network
// had loaded.
constexpr float kLoadedPowerShare = 0.9f;
// A prediction from samples covering less of the time constant than this is uncertain.
constexpr double kLeastSpanInTimeConstants = 0.5;
// The tool counts its run length from its own start, which the test knows only to about a
// second, and the test looks at it once a sample: an end this close to the run length is the
// tool's own.
constexpr double kToolEndGraceSeconds = 10.0;

bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string last_sample_line(qit::DeviceTempList& samples) {
  std::lock_guard<std::mutex> lock(samples.mutex);
  return samples.readings.empty() ? std::string("no sample taken") : samples.readings.back().str();
}

}  // namespace

double read_fps(std::istream& csv) {
  std::string line;
  if (!read_line(csv, line)) {
    throw std::runtime_error("Header 'fps' not found in the CSV file.");
  }
  const auto header = qit::csv_fields(line);
  std::size_t column = header.size();
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "fps") column = i;
  }
  if (column == header.size()) throw std::runtime_error("Header 'fps' not found in the CSV file.");

  if (!read_line(csv, line)) throw std::runtime_error("No data found in the CSV file.");
  const auto row = qit::csv_fields(line);
  if (column >= row.size()) throw std::runtime_error("No data found in the CSV file.");
  try {
    std::size_t used = 0;
    const double fps = std::stod(row[column], &used);
    // "inf" and "nan" convert too, but are no rate the tool measured.
    if (used == row[column].size() && std::isfinite(fps)) return fps;
  } catch (const std::logic_error&) {
  }
  throw std::runtime_error("No valid FPS value in the CSV file: '" + row[column] + "'");
}

// ---------------------------------------------------------------------------------------------
// Flow handles

IStressTestFlowHandle::IStressTestFlowHandle(const std::string& device_id,
                                             StressTestParameters parameters, std::string csv_path)
    : parameters_(std::move(parameters)),
      logger_(qit::get_logger()),
      csv_path_(std::move(csv_path)) {
  result_.device_id = device_id;
  result_.test_type = test_row(TestKind::thermal_stress).record_type;
  result_.test_parameters = parameters_;
}

bool IStressTestFlowHandle::should_stop(long start_time) {
  if (!test_ok_) {
    logger_->trace("Test failed, stopping");
    return true;
  }
  if (qit::clock().now_seconds() - start_time > static_cast<long>(parameters_.duration)) {
    logger_->trace("Test duration has passed, stopping");
    return true;
  }
  return false;
}

void IStressTestFlowHandle::on_infer_status_changed(qit::InferRunSubscriptionStatus status) {
  const char* kind = status == qit::OVERCURRENT       ? "overcurrent"
                     : status == qit::OVERTEMPERATURE ? "over temperature"
                                                      : "unknown";
  fail(string_format("Inference failed due to %s error", kind));
}

void IStressTestFlowHandle::on_monitor_exception(const std::exception& error) {
  fail(string_format("Failed due to monitoring error %s", error.what()));
}

void IStressTestFlowHandle::on_inference_stopped(const std::string& log_path) {
  fail("Inference process stopped unexpectedly. See " + log_path);
}

void IStressTestFlowHandle::fail(const std::string& description) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  test_ok_ = false;
  logger_->warn("{}", string_format("stress on device %s failed: %s", result_.device_id.c_str(),
                                    description.c_str()));
  // Only the first cause is recorded: a later one is mostly a consequence of it.
  if (result_.fail_description.empty()) result_.fail_description = description;
}

double IStressTestFlowHandle::get_fps() {
  std::ifstream file(csv_path_);
  return read_fps(file);
}

bool IStressTestFlowHandle::fps_diff(double expected, double measured) {
  const double difference = std::abs(expected - measured);
  return difference < expected / 100 && difference < 3.0;
}

StressTestResult IStressTestFlowHandle::common_result(const std::vector<qit::DeviceTemp>& samples,
                                                      unsigned elapsed_seconds) {
  StressTestResult record;
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    record = result_;
  }
  record.pass_fail = test_ok_ ? "Pass" : "Fail";
  const auto add_cause = [&](const std::string& cause) { add_failure(record, cause); };
  if (!csv_path_.empty()) {
    // A rate that cannot be read (the tool never ran, or ended before writing it) fails this
    // device only; the run and every other device's hours of samples go on.
    try {
      record.fps = get_fps();
      if (!fps_diff(parameters_.expected_fps, record.fps)) add_cause("FPS is not as expected");
    } catch (const std::exception& error) {
      add_cause(std::string("FPS could not be read: ") + error.what());
    }
  }
  record.run_seconds = elapsed_seconds;
  for (const auto& sample : samples)
    record.average_temperature_measurements.push_back(sample.average);
  return record;
}

void IStressTestFlowHandle::add_failure(StressTestResult& record, const std::string& cause) {
  record.pass_fail = "Fail";
  record.fail_description += (record.fail_description.empty() ? "" : " and ") + cause;
  logger_->warn("{}", string_format("stress on device %s failed: %s", record.device_id.c_str(),
                                    cause.c_str()));
}

void IStressTestFlowHandle::set_temperature_limits(std::optional<TemperatureLimits> limits,
                                                   std::string why_unknown) {
  limits_ = limits;
  limits_unknown_ = std::move(why_unknown);
}

StressTestResult StressTestLongTermFlowHandle::generate_results_object(
    std::vector<qit::DeviceTemp> samples, unsigned elapsed_seconds) {
  return common_result(samples, elapsed_seconds);
}

StressTestTinfPredictionFlowHandle::StressTestTinfPredictionFlowHandle(
    const std::string& device_id, StressTestParameters parameters, std::string csv_path,
    std::shared_ptr<qit::DeviceTempList> samples)
    : IStressTestFlowHandle(device_id, std::move(parameters), std::move(csv_path)),
      samples_(std::move(samples)) {}

bool StressTestTinfPredictionFlowHandle::should_stop(long start_time) {
  if (IStressTestFlowHandle::should_stop(start_time)) return true;
  float rise = 0;
  {
    std::lock_guard<std::mutex> lock(samples_->mutex);
    const auto& readings = samples_->readings;
    if (readings.size() < kRiseWindowSamples) return false;
    rise = readings.back().average - readings[readings.size() - kRiseWindowSamples].average;
  }
  if (static_cast<double>(rise) < kLeastRise) {
    logger_->trace("Temperature is not rising, stopping");
    return true;
  }
  return false;
}

StressTestResult StressTestTinfPredictionFlowHandle::generate_results_object(
    std::vector<qit::DeviceTemp> samples, unsigned elapsed_seconds) {
  StressTestResult record = common_result(samples, elapsed_seconds);
  if (samples.empty()) {
    record.output_msg = "No temperature was measured: no settled temperature is predicted";
    return record;
  }
  // The model is fitted to the samples the test took, at the times it took them, from the first
  // one taken with the network loaded (its power near the run's last): the tool takes a moment
  // to load it, and the curve starts there.
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < samples.size() && i < sample_times_.size(); ++i) {
    if (std::isfinite(sample_times_[i])) taken.push_back(i);
  }
  const float loaded = taken.empty() ? 0.0f : kLoadedPowerShare * samples[taken.back()].power;
  std::vector<float> temperatures;
  std::vector<double> times;
  for (std::size_t i : taken) {
    if (temperatures.empty() && samples[i].power < loaded) continue;
    temperatures.push_back(samples[i].average);
    times.push_back(sample_times_[i]);
  }
  const double span = times.empty() ? 0.0 : times.back() - times.front();
  if (!(span >= kLeastPredictionSpan)) {
    record.output_msg = string_format(
        "The samples cover %.0f s, less than the %.0f s a prediction needs: no settled "
        "temperature is predicted",
        std::max(span, 0.0), kLeastPredictionSpan);
    return record;
  }
  const auto fit = fit_tinf(temperatures, times);
  if (!fit) {
    record.output_msg =
        "No temperature above 0 C was measured: no settled temperature is predicted";
    return record;
  }
  const float t0 = temperatures.front();
  record.expected_temperature_inf = t0 + fit->temperature_charge + kPredictionMargin;
  record.optimal_temperature_charge = fit->temperature_charge;
  record.optimal_time_constant = fit->time_constant;
  record.output_msg = string_format(
      "In regard to the thermal model such that 'Tj - T0 = Tcharge * (1 - exp(-t/ Tau))' , "
      "estimated Tj when running %s for t → inf is %f, Tcharge = %f[C] Tau = %f[s]",
      parameters_.tested_qnf.c_str(), static_cast<double>(record.expected_temperature_inf),
      static_cast<double>(record.optimal_temperature_charge),
      static_cast<double>(record.optimal_time_constant));
  if (fit->time_constant_at_edge) {
    record.output_msg +=
        "; prediction uncertain: the time constant lies at the edge of the search range";
  }
  if (span < kLeastSpanInTimeConstants * static_cast<double>(fit->time_constant)) {
    // The curve's bend, which sets the settled temperature, has hardly begun to show.
    record.output_msg += string_format(
        "; prediction uncertain: the samples cover %.0f s, less than half the time constant", span);
  }
  if (fit->charge_at_edge) {
    record.output_msg +=
        "; prediction uncertain: the temperature rise lies at the edge of the search range";
  }

  // The prediction is what the stress test is for: cooling that lets the module settle at its
  // critical limit fails it, whatever the run's own hour showed.
  const auto predicted = static_cast<double>(record.expected_temperature_inf);
  if (!limits_) {
    record.output_msg +=
        "; the prediction was not checked against the module's limits: " + limits_unknown_;
  } else if (predicted >= static_cast<double>(limits_->red)) {
    add_failure(record, string_format("predicted settled temperature %.2f C reaches the critical "
                                      "limit %.0f C",
                                      predicted, static_cast<double>(limits_->red)));
  } else if (predicted >= static_cast<double>(limits_->orange)) {
    record.output_msg += string_format(
        "; the module would throttle: predicted settled temperature %.2f C reaches the "
        "throttling limit %.0f C",
        predicted, static_cast<double>(limits_->orange));
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// The tester

StressTester::StressTester(std::vector<qit::DeviceID> ids,
                           const qit::TestConfig<StressTestParameters>& parameters,
                           std::shared_ptr<IDeviceFactory> factory)
    : WorkerTester(std::move(ids), std::move(factory), WorkerOptions{}), parameters_(parameters) {}

std::string StressTester::name() const {
  return test_row(TestKind::thermal_stress).display_name;
}

std::string StressTester::record_type() const {
  return test_row(TestKind::thermal_stress).record_type;
}

StressTestResult StressTester::first_record(qit::Device& device) {
  StressTestResult record = WorkerTester::first_record(device);
  record.test_parameters = parameters_.get(qit::DeviceID(record.device_id));
  return record;
}

std::string StressTester::csv_path_for(const std::string& device_id) {
  return ".stress_result_" + device_id + ".csv";
}

std::pair<std::optional<TemperatureLimits>, std::string> StressTester::read_temperature_limits(
    qit::Device& device) {
  auto runtime = device.get();
  if (!runtime) return {std::nullopt, "the module is not open"};
  const auto health = runtime->get_health_information();
  if (!health) {
    return {std::nullopt, string_format("its health information cannot be read (status %d)",
                                        static_cast<int>(health.status()))};
  }
  return {TemperatureLimits{static_cast<float>(health->orange_temperature_threshold),
                            static_cast<float>(health->red_temperature_threshold)},
          ""};
}

std::unique_ptr<IStressTestFlowHandle> StressTester::create_flow_handle(
    qit::Device& device, std::shared_ptr<qit::DeviceTempList> samples) {
  const std::string id = device.id();
  StressTestParameters params = parameters_.get(qit::DeviceID(id));
  std::string csv = params.expected_fps != 0 ? csv_path_for(id) : std::string();
  if (params.tinf_prediction_run) {
    return std::make_unique<StressTestTinfPredictionFlowHandle>(id, std::move(params),
                                                                std::move(csv), std::move(samples));
  }
  return std::make_unique<StressTestLongTermFlowHandle>(id, std::move(params), std::move(csv));
}

StressTestResult StressTester::run_thermal_stress_test(qit::Device device) {
  auto samples = std::make_shared<qit::DeviceTempList>();
  // Declared before the runner, so it outlives every observer call the runner makes.
  const std::unique_ptr<IStressTestFlowHandle> handle = create_flow_handle(device, samples);
  const std::string id = device.id();
  qit::InferRunnerWithoutThrottling runner(std::make_shared<qit::Device>(device), samples,
                                           qit::InferMode::hw_only);
  logger->trace("{} Starting for device ({})", name(), id);

  IStressTestFlowHandle* flow = handle.get();
  runner.observe([this, id, flow](qit::InferRunSubscriptionStatus status) {
    logger->info("Inference Runner Observer for device ({}) updated running status to {}", id,
                 static_cast<int>(status));
    if (status != qit::NO_EVENT) flow->on_infer_status_changed(status);
  });
  console.clear();

  const StressTestParameters& params = handle->parameters();
  logger->trace("[{}] starting inference (will run for {} seconds)", id, params.duration);
  // A rate file of an earlier run must never be read as this run's.
  if (!handle->csv_path().empty()) {
    std::error_code ignored;
    std::filesystem::remove(handle->csv_path(), ignored);
  }
  const long start = static_cast<long>(qit::clock().now_seconds());
  runner.run(params.tested_qnf, "", handle->csv_path(), params.duration);
  logger->trace("[{}] starting monitor", id);

  // The tool ending before its run length leaves the module idle: that is no stress run. A
  // tool that failed ended early whenever the worker saw it gone; one that ended well is judged
  // by when that was seen.
  bool tool_ended = false;
  const auto watch_tool = [&] {
    if (tool_ended || runner.is_running()) return;
    tool_ended = true;
    const auto status = runner.exit_status();
    const bool failed = status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    if (failed || qit::clock().now() - static_cast<double>(start) + kToolEndGraceSeconds <
                      static_cast<double>(params.duration)) {
      handle->on_inference_stopped(runner.get_infer_output_path());
    }
  };

  // When each sample of the list was taken (the middle of its readings), by index.
  std::vector<double> sample_times;
  for (;;) {
    watch_tool();
    if (handle->should_stop(start)) break;
    try {
      const double before = qit::clock().now();
      const qit::DeviceTemp sample = device.get_temperature(kReadingsPerSample);
      const double taken_at = 0.5 * (before + qit::clock().now());
      watch_tool();
      if (handle->should_stop(start)) break;
      {
        std::lock_guard<std::mutex> lock(samples->mutex);
        samples->readings.push_back(sample);
        sample_times.resize(samples->readings.size(), std::nan(""));
        sample_times.back() = taken_at;
      }
      console.emit(id, sample.str());
    } catch (const std::exception& error) {
      logger->trace("[{}] caught exception: <{}>. Stopping", id, error.what());
      handle->on_monitor_exception(error);
      console.set_const_buffer(id, last_sample_line(*samples) + ". FAIL [" + id + "]");
    }
  }
  console.set_const_buffer(id, last_sample_line(*samples) + ". finished [" + id + "]");

  const auto elapsed = static_cast<unsigned>(qit::clock().now_seconds() - start);
  logger->trace("[{}] stopping inference", id);
  runner.stop();

  std::vector<qit::DeviceTemp> taken;
  {
    std::lock_guard<std::mutex> lock(samples->mutex);
    taken = samples->readings;
  }
  if (params.tinf_prediction_run) {
    auto [limits, why_unknown] = read_temperature_limits(device);
    handle->set_temperature_limits(limits, std::move(why_unknown));
    handle->set_sample_times(std::move(sample_times));
  }
  return handle->generate_results_object(std::move(taken), elapsed);
}
