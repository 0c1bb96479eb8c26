#include "testers/pcie_throughput_tester.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/clock.h"
#include "app/string_format.h"
#include "inference/csv_fields.h"
#include "testers/test_catalogue.h"

namespace {

// How long a run's tool may overrun its time (a tool that started late) before it is stopped,
// and how often it is asked. Generous: a tool that started late has still measured the host,
// and one that hangs costs only these two minutes.
constexpr double END_GRACE_SECONDS = 120;
constexpr double END_POLL_SECONDS = 0.1;
// The time every module's run must surely have in common, and how often a network is measured
// before the test gives up. The combined rate never counts a run's time alone, so this only
// keeps a serial or nearly serial measurement from passing. It is a third of a run rather than
// most of it: under a simulated clock every real millisecond between two tools' starts counts
// time_scale times, and a busy machine spreads even starts made in one loop over tens of them.
constexpr double MIN_COMMON_SECONDS = 1.0;
constexpr int MEASUREMENTS = 2;

}  // namespace

// A module's own alarm, raised on the runner's notification thread and read by its worker.
struct PcieThroughputTester::ModuleAlarm {
  std::atomic<bool> raised = false;

  void raise(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (description.empty()) description = text;
    raised = true;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    return description;
  }

 private:
  std::mutex mutex;
  std::string description;  // the first alarm's
};

// One module's tool, to be started by the last worker to arrive before a run. Filled in there
// and read by the module's own worker once the barrier has released it.
struct PcieThroughputTester::RunStart : quarvelrt::SubscriberData {
  RunStart(qit::InferRunner* r, std::string path, std::string csv)
      : runner(r), network_path(std::move(path)), csv_path(std::move(csv)) {}
  qit::InferRunner* runner;  // null: the module runs nothing (its alarm went off)
  std::string network_path;
  std::string csv_path;
  bool started = false;
  double started_at = 0;
  double started_by = 0;
  std::exception_ptr error;
};

// One module's ended run, as it arrives at the barrier after the run.
struct PcieThroughputTester::RunEnd : quarvelrt::SubscriberData {
  explicit RunEnd(NetworkThroughputResult r) : run(std::move(r)) {}
  NetworkThroughputResult run;
};

double common_seconds(const std::vector<NetworkThroughputResult>& runs) {
  double latest_start = 0;
  double earliest_end = 0;
  bool any = false;
  for (const auto& run : runs) {
    if (run.seconds <= 0) continue;
    const double start = run.started_by;
    const double end = run.started_at + run.seconds;
    latest_start = any ? std::max(latest_start, start) : start;
    earliest_end = any ? std::min(earliest_end, end) : end;
    any = true;
  }
  return any ? std::max(0.0, earliest_end - latest_start) : 0;
}

float combined_rate(const std::vector<NetworkThroughputResult>& runs,
                    float NetworkThroughputResult::*rate) {
  std::vector<const NetworkThroughputResult*> made;
  for (const auto& run : runs) {
    if (run.seconds > 0) made.push_back(&run);
  }
  if (made.empty()) return 0;
  // A run alone took its own seconds, whenever within its interval it started.
  if (made.size() == 1) return made.front()->*rate;
  double moved = 0;
  double first_start = made.front()->started_at;
  double last_end = made.front()->started_by + made.front()->seconds;
  for (const auto* run : made) {
    moved += static_cast<double>(run->*rate) * run->seconds;
    first_start = std::min(first_start, run->started_at);
    last_end = std::max(last_end, run->started_by + run->seconds);
  }
  return static_cast<float>(moved / (last_end - first_start));
}

std::optional<double> throughput_csv_seconds(const std::string& header, const std::string& row) {
  const auto names = qit::csv_fields(header);
  const auto values = qit::csv_fields(row);
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] != "seconds") continue;
    try {
      const double seconds = std::stod(values[i]);
      if (std::isfinite(seconds) && seconds >= 0) return seconds;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

float throughput_csv_rate(const std::string& header, const std::string& row,
                          const std::string& column, const std::string& csv_path) {
  const std::size_t at = header.find(column);
  if (at == std::string::npos) {
    throw std::runtime_error("No column " + column + " in the CSV file " + csv_path);
  }
  const auto index = static_cast<std::size_t>(std::count(header.begin(), header.begin() + at, ','));
  const auto fields = qit::csv_fields(row);
  // A row shorter than its header has no value of its own for the column.
  if (index >= fields.size()) {
    throw std::runtime_error("No " + column + " value in the first row of the CSV file " +
                             csv_path);
  }
  const float rate = std::stof(fields[index]);
  // The conversion also takes "inf" and "nan", which would pass any threshold: a rate is a
  // number with digits.
  if (!std::isfinite(rate)) throw std::invalid_argument("stof");
  return rate / 1000;
}

PcieThroughputTester::PcieThroughputTester(std::vector<qit::DeviceID> ids,
                                           PcieThroughputConfig config,
                                           std::shared_ptr<IDeviceFactory> factory)
    : WorkerTester(std::move(ids), std::move(factory), WorkerOptions{/*in_step=*/true}),
      threshold(config.threshold) {
  infer_sync->observe_progress(
      [this](const quarvelrt::SubscriberDataList& parts) { on_phase(parts); });
  infer_sync->observe_termination([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  });
}

std::string PcieThroughputTester::name() const {
  return test_row(TestKind::pcie_throughput).display_name;
}

std::string PcieThroughputTester::record_type() const {
  return test_row(TestKind::pcie_throughput).record_type;
}

PcieThroughputTestResults PcieThroughputTester::run_throughput_test(qit::Device device) {
  auto shared_device = std::make_shared<qit::Device>(device);
  qit::InferRunner runner(shared_device, nullptr, qit::InferMode::hw_only);
  const std::string id = device.id();
  ModuleAlarm alarm;

  PcieThroughputTestResults record = first_record(device);
  try {
    record.host_to_device = measure(
        runner, send_network, id, get_object_path(device, "pcie_throughput", send_network), alarm);
    record.device_to_host = measure(
        runner, recv_network, id, get_object_path(device, "pcie_throughput", recv_network), alarm);
  } catch (const std::exception&) {
    // The others go on without this module; none of their runs waits for it.
    abandon(id, &runner, Leave::for_good);
    throw;
  }
  // Drops the alarm observer before `alarm` goes.
  runner.stop();
  if (alarm.raised) mark_failed(record, alarm.text());
  return record;
}

void PcieThroughputTester::start_networks(std::vector<NetworkStart>& starts) {
  std::vector<qit::InferRunner::Launch> launches;
  for (const auto& start : starts) {
    launches.push_back({start.runner, start.network_path, "", start.csv_path, time_to_run, {}});
  }
  qit::InferRunner::run_together(launches);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    starts[i].error = launches[i].error;
    if (starts[i].error) continue;
    starts[i].started_at = starts[i].runner->started_after();
    starts[i].started_by = starts[i].runner->started_before();
  }
}

NetworkThroughputResult PcieThroughputTester::measure(qit::InferRunner& runner,
                                                      const std::string& network,
                                                      const std::string& device_id,
                                                      const std::string& network_path,
                                                      ModuleAlarm& alarm) {
  const std::string csv_path = "." + device_id + "-" + network + ".csv";
  NetworkThroughputResult result;
  result.network = network;
  for (int measurement = 1; measurement <= MEASUREMENTS; ++measurement) {
    // A file left by an earlier run must never be read as this run's figures.
    std::error_code ignored;
    std::filesystem::remove(csv_path, ignored);
    if (!alarm.raised) {
      runner.observe([log = logger, &alarm, device_id](qit::InferRunSubscriptionStatus status) {
        if (status == qit::NO_EVENT) return;
        log->info(
            "Inference Runner Observer for device ({}) updated running status to {}, declaring "
            "test as failure",
            device_id, static_cast<int>(status));
        alarm.raise(alarm_failure_text(status));
      });
    }
    // A module whose alarm went off runs nothing more; it still keeps the others in step.
    auto start =
        std::make_shared<RunStart>(alarm.raised ? nullptr : &runner, network_path, csv_path);
    infer_sync->arrive_and_wait(start);

    // Every error waits until the other modules' runs have ended: the worker that started
    // their tools must outlive them.
    std::exception_ptr error = start->error;
    result = NetworkThroughputResult{};
    result.network = network;
    if (!error && start->started) {
      try {
        result = finish_network(runner, network, device_id, csv_path, start->started_at,
                                start->started_by, alarm.raised);
      } catch (const std::exception&) {
        error = std::current_exception();
      }
      // Ends the run's alarm observer; the next run has its own.
      try {
        runner.stop();
      } catch (const std::exception&) {
        if (!error) error = std::current_exception();
      }
    }
    if (alarm.raised) result.seconds = 0;
    infer_sync->arrive_and_wait(error ? nullptr : std::make_shared<RunEnd>(result));
    if (error) std::rethrow_exception(error);

    std::lock_guard<std::mutex> lock(mutex_);
    if (terminated_ || overlap_text_.empty()) return result;
    if (measurement < MEASUREMENTS) {
      logger->trace("[{}] [{}] {}; measuring again", device_id, name(), overlap_text_);
    } else if (overlap_failure_.empty()) {
      overlap_failure_ = overlap_text_;
    }
  }
  return result;
}

void PcieThroughputTester::on_phase(const quarvelrt::SubscriberDataList& parts) {
  std::vector<NetworkThroughputResult> runs;
  std::vector<RunStart*> to_start;
  std::vector<NetworkStart> starts;
  for (const auto& part : parts) {
    if (auto* start = dynamic_cast<RunStart*>(part.get())) {
      if (start->runner == nullptr) continue;
      to_start.push_back(start);
      starts.push_back({start->runner, start->network_path, start->csv_path, 0, 0, {}});
    } else if (const auto* end = dynamic_cast<const RunEnd*>(part.get())) {
      runs.push_back(end->run);
    }
  }
  if (!starts.empty()) {
    // Every tool starts here, one process after the other: the runs load the host together.
    const double called_at = qit::clock().now();
    try {
      start_networks(starts);
    } catch (const std::exception&) {
      for (auto& start : starts) start.error = std::current_exception();
    }
    const double returned_at = qit::clock().now();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      RunStart& start = *to_start[i];
      if (starts[i].error) {
        start.error = starts[i].error;
        continue;
      }
      // A stand-in that creates no process is dated by the call.
      const bool dated = starts[i].started_by > 0;
      start.started_at = dated ? starts[i].started_at : called_at;
      start.started_by = dated ? starts[i].started_by : returned_at;
      start.started = true;
      logger->trace("[{}] started {} between {:.3f} and {:.3f}", name(), start.csv_path,
                    start.started_at, start.started_by);
    }
  }
  if (runs.empty()) return;
  const double window = time_to_run;
  const double common = common_seconds(runs);
  const bool measured = std::any_of(
      runs.begin(), runs.end(), [](const NetworkThroughputResult& run) { return run.seconds > 0; });
  std::string text;
  if (measured && runs.size() > 1 && common < MIN_COMMON_SECONDS) {
    text = fmt::format(
        "the modules' runs of {} did not overlap: {:.2f} s of {:.2f} s together, {:.2f} s needed",
        runs.front().network, common, window, MIN_COMMON_SECONDS);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  overlap_text_ = text;
}

NetworkThroughputResult PcieThroughputTester::finish_network(qit::InferRunner& runner,
                                                             const std::string& network,
                                                             const std::string& device_id,
                                                             const std::string& csv_path,
                                                             double started_at, double started_by,
                                                             const std::atomic<bool>& alarm) {
  NetworkThroughputResult result;
  result.network = network;
  const double read_at = started_by + time_to_run + 1;
  while (qit::clock().now() < read_at && !alarm) qit::clock().sleep_for(END_POLL_SECONDS);
  if (alarm) {
    logger->trace("[{}] [{}] stopping {} after an alarm", device_id, name(), network);
    runner.stop();
    return result;
  }
  // Read only what the ended run wrote: a tool that started late is still writing.
  end_run(runner, device_id);

  std::ifstream csv(csv_path);
  if (!csv) {
    throw std::runtime_error("Can't open file: " + csv_path + ". See " +
                             runner.get_infer_output_path());
  }
  std::string header;
  std::string row;
  std::getline(csv, header);
  std::getline(csv, row);
  csv.close();

  result.recv = throughput_csv_rate(header, row, recv_column, csv_path);
  result.send = throughput_csv_rate(header, row, send_column, csv_path);
  result.started_at = started_at;
  result.started_by = started_by;
  result.seconds = throughput_csv_seconds(header, row).value_or(time_to_run);
  logger->trace("[{}] [{}] recv rate: {}", device_id, name(), result.recv);
  logger->trace("[{}] [{}] send rate: {}", device_id, name(), result.send);
  return result;
}

void PcieThroughputTester::end_run(qit::InferRunner& runner, const std::string& device_id) {
  const double give_up = qit::clock().now() + END_GRACE_SECONDS;
  while (runner.is_running()) {
    if (qit::clock().now() >= give_up) {
      logger->trace("[{}] [{}] the inference tool overran its time; stopping it", device_id,
                    name());
      runner.stop();
      return;
    }
    qit::clock().sleep_for(END_POLL_SECONDS);
  }
}

bool PcieThroughputTester::collect(Result& result) {
  logger->trace("collecting all promises");
  std::vector<NetworkThroughputResult> send_runs;
  std::vector<NetworkThroughputResult> recv_runs;
  await_workers([&](PcieThroughputTestResults record) {
    // A module whose run failed has its own outcome and adds nothing to the host's rate.
    if (record.pass_fail.empty()) {
      logger->trace("[{}] {}: send rate {} over {} s, recv rate {} over {} s", name(),
                    record.device_id, record.host_to_device.send, record.host_to_device.seconds,
                    record.device_to_host.recv, record.device_to_host.seconds);
      send_runs.push_back(record.host_to_device);
      recv_runs.push_back(record.device_to_host);
    }
    results.push_back(std::make_shared<PcieThroughputTestResults>(std::move(record)));
  });
  // Runs that did not start and end together add up to more than the host carried at once:
  // the host's rate is what they moved over the time any of them can have run.
  const float total_send = combined_rate(send_runs, &NetworkThroughputResult::send);
  const float total_recv = combined_rate(recv_runs, &NetworkThroughputResult::recv);
  logger->trace("[{}] combined send rate: {}, recv rate: {}", name(), total_send, total_recv);

  std::string verdict;
  {
    // Rates of runs that did not load the host together say nothing about it.
    std::lock_guard<std::mutex> lock(mutex_);
    verdict = overlap_failure_;
  }
  if (verdict.empty()) {
    if (total_send < threshold) {
      verdict = string_format("send rate is too low: %f < %f", total_send, threshold);
    }
    if (total_recv < threshold) {
      if (!verdict.empty()) verdict += " and ";
      verdict += string_format("recv rate is too low: %f < %f", total_recv, threshold);
    }
  }
  for (auto& record : results) {
    if (!record->pass_fail.empty()) continue;
    record->fail_description = verdict;
    record->pass_fail = verdict.empty() ? "Pass" : "Fail";
  }
  return Tester::collect(result);
}

PcieThroughputTestResults PcieThroughputTester::first_record(qit::Device& device) {
  PcieThroughputTestResults record = WorkerTester::first_record(device);
  record.threshold = threshold;
  return record;
}
