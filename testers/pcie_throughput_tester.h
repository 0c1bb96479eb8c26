#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "inference/barrier.h"
#include "inference/infer_runner.h"
#include "testers/tester.h"

/// The rates of one loopback network run, in the tool's unit divided by 1000.
struct NetworkThroughputResult {
  float send = 0;
  float recv = 0;
  std::string network;
  // The run's tool started between these two times of the program's clock, and ran for
  // `seconds` by its own account; 0 seconds for a run that was not made or was cut short by an
  // alarm.
  double started_at = 0;
  double started_by = 0;
  double seconds = 0;
};

/// Seconds during which every run of `runs` ran, each dated from the middle of its start's
/// interval; 0 when they never all ran at once. Runs of 0 seconds are left out.
double common_seconds(const std::vector<NetworkThroughputResult>& runs);

/// What the runs moved together per second: the sum of each run's `rate` times its seconds,
/// over the longest time they can have taken from the first start to the last end. It equals
/// the sum of the rates when the runs ran at the same time, and never counts a run's time alone
/// as the host's combined rate.
float combined_rate(const std::vector<NetworkThroughputResult>& runs,
                    float NetworkThroughputResult::*rate);

/// The "seconds" value of a throughput CSV's first data row, when the header has that column
/// and the row a finite number for it.
std::optional<double> throughput_csv_seconds(const std::string& header, const std::string& row);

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
class PcieThroughputTester : public Tester {
 public:
  PcieThroughputTester(std::vector<qit::DeviceID> device_ids, PcieThroughputConfig config,
                       std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override { return SUMMARY_TEST_PCIE_THROUGHPUT; }
  /// Starts the device's worker; the flag is not used.
  void run_single_device(qit::Device device, bool all_devices_supported) override;
  /// Awaits every worker, sums the rates and gives every record the shared verdict. Raises the
  /// first worker error once all workers have ended.
  bool collect(Result& result) override;

  /// Runs both loopback networks on `device`, one after the other, each started together with
  /// every other module's and measured again when the modules' runs did not overlap. Raises the
  /// errors of run_network, after shutting the barrier down so that no other worker waits.
  virtual PcieThroughputTestResults run_throughput_test(qit::Device device);
  /// Runs one network for `time_to_run` seconds and, once its tool has ended, reads its rates
  /// and its span from the tool's CSV file; an alarm of the module stops the tool at once and
  /// gives a result of 0 seconds. Raises "Can't open file: <csv>", an error naming the file
  /// and a missing column, and "stof" for a field that is no number.
  virtual NetworkThroughputResult run_network(qit::InferRunner& runner, const std::string& network,
                                              const std::string& device_id,
                                              const std::string& network_path);

 protected:
  const std::string recv_column = "recv_rate";
  const std::string send_column = "send_rate";
  const std::string send_network = "loopback128_128_512_2ch_downscale_x256_no_seq.qnf";
  const std::string recv_network = "loopback128_128_512_2ch_upscale_x256_no_seq.qnf";
  const std::string time_to_run = "3";
  const float threshold;

 private:
  struct ModuleAlarm;
  // Runs `network` on the module together with the other modules, once more when their runs
  // did not overlap enough.
  NetworkThroughputResult measure(qit::InferRunner& runner, const std::string& network,
                                  const std::string& device_id, const std::string& network_path,
                                  ModuleAlarm& alarm);
  // Called by the last module to end a run, with every module's run.
  void judge_overlap(const quarvelrt::SubscriberDataList& runs);
  // Waits a bounded time for the run's tool to end by itself, then stops it.
  void end_run(qit::InferRunner& runner, const std::string& device_id);
  std::shared_ptr<ModuleAlarm> alarm_of(const std::string& device_id);

  DeviceWorkers<PcieThroughputTestResults> futures_;
  // Every module's worker meets the others before each run and after it.
  std::shared_ptr<quarvelrt::Barrier> infer_sync_;
  std::atomic<bool> terminated_ = false;
  std::mutex mutex_;  // guards what follows
  std::map<std::string, std::shared_ptr<ModuleAlarm>> alarms_;
  std::string overlap_text_;     // the last run's overlap, when it was too little; else empty
  std::string overlap_failure_;  // a run that did not overlap enough twice; else empty
};
