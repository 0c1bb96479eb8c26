#pragma once

#include <string>
#include <vector>

#include "app/config.h"
#include "inference/infer_runner.h"
#include "testers/worker_tester.h"

/// The rates of one loopback network run, in the tool's unit divided by 1000.
struct NetworkThroughputResult {
  float send = 0;
  float recv = 0;
  std::string network;
};

/// The value of `column` in `row`, the first data row of a throughput CSV whose first line is
/// `header`, divided by 1000; the column's index is the number of commas in the header before the
/// column's name. Raises an error naming `csv_path` when the header lacks the column or the row
/// has no field for it, and "stof" for a field that is no finite number.
float throughput_csv_rate(const std::string& header, const std::string& row,
                          const std::string& column, const std::string& csv_path);

class PcieThroughputTestResults : public TestDetails {
 public:
  ~PcieThroughputTestResults() override = default;

  NetworkThroughputResult host_to_device;
  NetworkThroughputResult device_to_host;
  float threshold = 0;
};

/// Measures the host's combined PCIe throughput: every module runs a host-to-device and a
/// device-to-host loopback network at the same time, and the summed rates of all modules are
/// compared with one threshold. The verdict is shared by every module's record.
class PcieThroughputTester : public WorkerTester<PcieThroughputTestResults> {
 public:
  PcieThroughputTester(std::vector<qit::DeviceID> device_ids, PcieThroughputConfig config,
                       std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;
  /// Awaits every worker, sums the rates of the modules whose runs succeeded and gives each of
  /// their records the shared verdict; a failed module keeps its own.
  bool collect(Result& result) override;

  /// Runs both loopback networks on `device`, one after the other. Raises the errors of
  /// run_network.
  virtual PcieThroughputTestResults run_throughput_test(qit::Device device);
  /// Runs one network for `time_to_run` seconds and, once its tool has ended, reads its rates
  /// from the tool's CSV file. Raises "Can't open file: <csv>. See <log>", an error naming the
  /// file and a missing column, and "stof" for a field that is no number.
  virtual NetworkThroughputResult run_network(qit::InferRunner& runner, const std::string& network,
                                              const std::string& device_id,
                                              const std::string& network_path);

 protected:
  PcieThroughputTestResults run_on_device(qit::Device device) override {
    return run_throughput_test(device);
  }
  std::string record_type() const override;
  /// With the threshold.
  PcieThroughputTestResults first_record(qit::Device& device) override;

  const std::string recv_column = "recv_rate";
  const std::string send_column = "send_rate";
  const std::string send_network = "loopback128_128_512_2ch_downscale_x256_no_seq.qnf";
  const std::string recv_network = "loopback128_128_512_2ch_upscale_x256_no_seq.qnf";
  const unsigned time_to_run = 3;
  const float threshold;

 private:
  // Waits a bounded time for the run's tool to end by itself, then stops it.
  void end_run(qit::InferRunner& runner, const std::string& device_id);
};
