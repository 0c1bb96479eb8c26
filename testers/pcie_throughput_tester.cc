#include "testers/pcie_throughput_tester.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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

}  // namespace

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
    : WorkerTester(std::move(ids), std::move(factory), WorkerOptions{}),
      threshold(config.threshold) {}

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

  PcieThroughputTestResults record;
  record.host_to_device = run_network(runner, send_network, id,
                                      get_object_path(device, "pcie_throughput", send_network));
  record.device_to_host = run_network(runner, recv_network, id,
                                      get_object_path(device, "pcie_throughput", recv_network));
  record.device_id = id;
  record.test_type = record_type();
  record.threshold = threshold;
  return record;
}

NetworkThroughputResult PcieThroughputTester::run_network(qit::InferRunner& runner,
                                                          const std::string& network,
                                                          const std::string& device_id,
                                                          const std::string& network_path) {
  const std::string csv_path = "." + device_id + "-" + network + ".csv";
  // A file left by an earlier run must never be read as this run's figures.
  std::error_code ignored;
  std::filesystem::remove(csv_path, ignored);

  runner.run(network_path, "", csv_path, time_to_run);
  qit::clock().sleep_for(time_to_run + 1);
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

  NetworkThroughputResult result;
  result.network = network;
  result.recv = throughput_csv_rate(header, row, recv_column, csv_path);
  result.send = throughput_csv_rate(header, row, send_column, csv_path);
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
  await_workers([&](PcieThroughputTestResults record) {
    // A module whose run failed has its own outcome and adds nothing to the totals.
    if (record.pass_fail.empty()) {
      total_recv += record.device_to_host.recv;
      total_send += record.host_to_device.send;
      logger->trace("[{}] recv rate: {} (+{} from {})", name(), total_recv,
                    record.device_to_host.recv, record.device_id);
      logger->trace("[{}] send rate: {} (+{} from {})", name(), total_send,
                    record.host_to_device.send, record.device_id);
    }
    results.push_back(std::make_shared<PcieThroughputTestResults>(std::move(record)));
  });

  std::string verdict;
  if (total_send < threshold) {
    verdict = string_format("send rate is too low: %f < %f", total_send, threshold);
  }
  if (total_recv < threshold) {
    if (!verdict.empty()) verdict += " and ";
    verdict += string_format("recv rate is too low: %f < %f", total_recv, threshold);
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
