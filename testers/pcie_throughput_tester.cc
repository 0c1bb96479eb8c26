#include "testers/pcie_throughput_tester.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/clock.h"
#include "app/string_format.h"
#include "inference/csv_fields.h"

namespace {

// How long a run's tool may overrun its time (a tool that started late) before it is stopped,
// and how often it is asked.
constexpr double END_GRACE_SECONDS = 30;
constexpr double END_POLL_SECONDS = 0.1;
// The share of a run's time that every module's run must have in common for the rates to be
// the host's combined throughput, and how often a measurement is made before giving up. The
// combined rate never counts a run's time alone, so this only has to keep a measurement from
// being a serial one; a stricter share would fail healthy hosts whose tools start a few
// milliseconds apart under a fast simulated clock.
constexpr double MIN_OVERLAP = 0.75;
constexpr int MEASUREMENTS = 2;

std::string description_of(qit::InferRunSubscriptionStatus status) {
  switch (status) {
    case qit::OVERCURRENT:
      return "test failed due to overcurrent";
    case qit::OVERTEMPERATURE:
      return "test failed due to high temperature";
    default:
      return "test failed due to unknown reason";
  }
}

// One module's run as it arrives at the barrier after the run.
struct RunAtBarrier : quarvelrt::SubscriberData {
  explicit RunAtBarrier(NetworkThroughputResult r) : run(std::move(r)) {}
  NetworkThroughputResult run;
};

}  // namespace

// A module's device alarm, raised on the runner's notification thread and read by its worker.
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

double common_seconds(const std::vector<NetworkThroughputResult>& runs) {
  double latest_start = 0;
  double earliest_end = 0;
  bool any = false;
  for (const auto& run : runs) {
    if (run.seconds <= 0) continue;
    const double start = (run.started_at + run.started_by) / 2;
    const double end = start + run.seconds;
    latest_start = any ? std::max(latest_start, start) : start;
    earliest_end = any ? std::min(earliest_end, end) : end;
    any = true;
  }
  return any ? std::max(0.0, earliest_end - latest_start) : 0;
}

float combined_rate(const std::vector<NetworkThroughputResult>& runs,
                    float NetworkThroughputResult::*rate) {
  double moved = 0;
  // The longest the runs can have taken together: a run alone takes its seconds; two runs at
  // most from the earliest start of one to the latest end of the other.
  double longest = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].seconds <= 0) continue;
    moved += static_cast<double>(runs[i].*rate) * runs[i].seconds;
    longest = std::max(longest, runs[i].seconds);
    for (std::size_t j = 0; j < runs.size(); ++j) {
      if (j == i || runs[j].seconds <= 0) continue;
      longest = std::max(longest, runs[i].started_by + runs[i].seconds - runs[j].started_at);
    }
  }
  return longest > 0 ? static_cast<float>(moved / longest) : 0;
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
    : Tester(std::move(ids), std::move(factory)),
      threshold(config.threshold),
      infer_sync_(get_infer_sync(static_cast<int>(device_ids.size()))) {
  infer_sync_->observe_progress(
      [this](const quarvelrt::SubscriberDataList& runs) { judge_overlap(runs); });
  infer_sync_->observe_termination([this] { terminated_ = true; });
}

void PcieThroughputTester::run_single_device(qit::Device device, bool) {
  futures_.start([this, device] { return run_throughput_test(device); });
}

std::shared_ptr<PcieThroughputTester::ModuleAlarm> PcieThroughputTester::alarm_of(
    const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& alarm = alarms_[device_id];
  if (!alarm) alarm = std::make_shared<ModuleAlarm>();
  return alarm;
}

PcieThroughputTestResults PcieThroughputTester::run_throughput_test(qit::Device device) {
  PcieThroughputTestResults record;
  try {
    auto shared_device = std::make_shared<qit::Device>(device);
    qit::InferRunner runner(shared_device, nullptr, qit::InferMode::hw_only);
    const std::string id = device.id();
    const auto alarm = alarm_of(id);

    record.host_to_device = measure(
        runner, send_network, id, get_object_path(device, "pcie_throughput", send_network), *alarm);
    record.device_to_host = measure(
        runner, recv_network, id, get_object_path(device, "pcie_throughput", recv_network), *alarm);
    record.device_id = id;
    record.test_type = name();
    record.threshold = threshold;
    if (alarm->raised) {
      record.pass_fail = "Fail";
      record.fail_description = alarm->text();
    }
  } catch (...) {
    // The others must not wait at the barrier for a worker that has left.
    infer_sync_->terminate();
    throw;
  }
  return record;
}

NetworkThroughputResult PcieThroughputTester::measure(qit::InferRunner& runner,
                                                      const std::string& network,
                                                      const std::string& device_id,
                                                      const std::string& network_path,
                                                      ModuleAlarm& alarm) {
  NetworkThroughputResult result;
  for (int measurement = 1; measurement <= MEASUREMENTS; ++measurement) {
    // Every module starts its tool at once: the rates are added up as the host's combined
    // throughput only when the runs loaded the host together.
    infer_sync_->arrive_and_wait(nullptr);
    if (alarm.raised) {
      // A module whose alarm went off runs nothing more; it still keeps the others in step.
      result = NetworkThroughputResult{};
      result.network = network;
    } else {
      runner.observe([log = logger, &alarm, device_id](qit::InferRunSubscriptionStatus status) {
        if (status == qit::NO_EVENT) return;
        log->info(
            "Inference Runner Observer for device ({}) updated running status to {}, declaring "
            "test as failure",
            device_id, static_cast<int>(status));
        alarm.raise(description_of(status));
      });
      result = run_network(runner, network, device_id, network_path);
      // Drops the observer: no alarm is delivered between runs.
      runner.stop();
      if (alarm.raised) result.seconds = 0;
    }
    infer_sync_->arrive_and_wait(std::make_shared<RunAtBarrier>(result));
    if (terminated_) return result;
    std::string overlap;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      overlap = overlap_text_;
    }
    if (overlap.empty()) return result;
    if (measurement < MEASUREMENTS) {
      logger->trace("[{}] [{}] {}; measuring again", device_id, name(), overlap);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      if (overlap_failure_.empty()) overlap_failure_ = overlap;
    }
  }
  return result;
}

void PcieThroughputTester::judge_overlap(const quarvelrt::SubscriberDataList& arrived) {
  std::vector<NetworkThroughputResult> runs;
  for (const auto& data : arrived) {
    if (const auto* run = dynamic_cast<const RunAtBarrier*>(data.get())) runs.push_back(run->run);
  }
  const double window = std::stod(time_to_run);
  const double common = common_seconds(runs);
  std::string text;
  const bool measured = std::any_of(
      runs.begin(), runs.end(), [](const NetworkThroughputResult& run) { return run.seconds > 0; });
  if (measured && common < MIN_OVERLAP * window) {
    text = fmt::format(
        "the modules' runs of {} did not overlap: {:.2f} s of {:.2f} s together ({:.0f} %, "
        "{:.0f} % needed)",
        runs.front().network, common, window, 100 * common / window, 100 * MIN_OVERLAP);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  overlap_text_ = text;
}

NetworkThroughputResult PcieThroughputTester::run_network(qit::InferRunner& runner,
                                                          const std::string& network,
                                                          const std::string& device_id,
                                                          const std::string& network_path) {
  const std::string csv_path = "." + device_id + "-" + network + ".csv";
  // A file left by an earlier run must never be read as this run's figures.
  std::error_code ignored;
  std::filesystem::remove(csv_path, ignored);

  // The tool dates its run from its process's start, somewhere inside run().
  const double started_at = qit::clock().now();
  runner.run(network_path, "", csv_path, time_to_run);
  const double started_by = qit::clock().now();
  const auto alarm = alarm_of(device_id);
  const double read_at = started_at + std::stoi(time_to_run) + 1;
  while (qit::clock().now() < read_at && !alarm->raised) qit::clock().sleep_for(END_POLL_SECONDS);
  if (alarm->raised) {
    logger->trace("[{}] [{}] stopping {} after an alarm", device_id, name(), network);
    runner.stop();
    NetworkThroughputResult stopped;
    stopped.network = network;
    return stopped;
  }
  // Read only what the ended run wrote: a tool that started late is still writing.
  end_run(runner, device_id);

  std::ifstream csv(csv_path);
  if (!csv) throw std::runtime_error("Can't open file: " + csv_path);
  std::string header;
  std::string row;
  std::getline(csv, header);
  std::getline(csv, row);
  csv.close();

  NetworkThroughputResult result;
  result.network = network;
  result.recv = throughput_csv_rate(header, row, recv_column, csv_path);
  result.send = throughput_csv_rate(header, row, send_column, csv_path);
  result.started_at = started_at;
  result.started_by = started_by;
  result.seconds = throughput_csv_seconds(header, row).value_or(std::stod(time_to_run));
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
  float total_send = 0;
  float total_recv = 0;
  std::vector<NetworkThroughputResult> send_runs;
  std::vector<NetworkThroughputResult> recv_runs;
  futures_.collect([&](PcieThroughputTestResults record) {
    total_recv += record.device_to_host.recv;
    total_send += record.host_to_device.send;
    logger->trace("[{}] recv rate: {} (+{} from {})", name(), total_recv,
                  record.device_to_host.recv, record.device_id);
    logger->trace("[{}] send rate: {} (+{} from {})", name(), total_send,
                  record.host_to_device.send, record.device_id);
    send_runs.push_back(record.host_to_device);
    recv_runs.push_back(record.device_to_host);
    results.push_back(std::make_shared<PcieThroughputTestResults>(std::move(record)));
  });
  // Runs that did not start and end together add up to more than the host carried at once:
  // the host's rate is what they moved over the time any of them ran.
  total_send = combined_rate(send_runs, &NetworkThroughputResult::send);
  total_recv = combined_rate(recv_runs, &NetworkThroughputResult::recv);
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
    // A module stopped by its own alarm keeps that as its outcome.
    if (record->pass_fail == "Fail") continue;
    record->fail_description = verdict;
    record->pass_fail = verdict.empty() ? "Pass" : "Fail";
  }
  return Tester::collect(result);
}
