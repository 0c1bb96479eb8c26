#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
  // The run's tool started between these two times of the program's clock (it dates its run
  // from its process's start) and ran for `seconds` by its own account; 0 seconds for a run that
  // was not made or was cut short by an alarm.
  double started_at = 0;
  double started_by = 0;
  double seconds = 0;
};

/// Seconds during which every run of `runs` surely ran: from the latest time one of them can
/// have started to the earliest time one can have ended; 0 when they may never all have run at
/// once. Runs of 0 seconds are left out.
double common_seconds(const std::vector<NetworkThroughputResult>& runs);

/// What the runs moved together per second: the sum of each run's `rate` times its seconds,
/// over the longest time they can have taken, from the earliest start to the latest end. It
/// equals the sum of the rates when the runs ran at the same time and is never more than the
/// most the host carried at one instant.
float combined_rate(const std::vector<NetworkThroughputResult>& runs,
                    float NetworkThroughputResult::*rate);

/// The "seconds" value of a throughput CSV's first data row, when the header has that column
/// and the row a finite number of at least 0 for it.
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
/// device-to-host loopback network at the same time, and what all modules moved together per
/// second is compared with one threshold. The verdict is shared by every module's record.
/// The workers meet before each network, and the last to arrive starts every module's tool at
/// once; runs that did not overlap long enough are measured once more, then fail every record.
/// A module's own alarm stops its tool and fails its record.
class PcieThroughputTester : public WorkerTester<PcieThroughputTestResults> {
 public:
  PcieThroughputTester(std::vector<qit::DeviceID> device_ids, PcieThroughputConfig config,
                       std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;
  /// Awaits every worker, combines the rates of the modules whose runs succeeded and gives each
  /// of their records the shared verdict; a failed module keeps its own.
  bool collect(Result& result) override;

  /// Runs both loopback networks on `device`, one after the other, each together with every
  /// other module's. Raises the errors of start_networks and finish_network, after the other
  /// modules' runs of the network have ended; the module then leaves the others for good.
  virtual PcieThroughputTestResults run_throughput_test(qit::Device device);
  /// One module's tool to start for a network's run.
  struct NetworkStart {
    qit::InferRunner* runner = nullptr;
    std::string network_path;
    std::string csv_path;
    // Set by start_networks: the program clock's times between which the tool's process was
    // created (both 0: dated by the call), or why it could not start.
    double started_at = 0;
    double started_by = 0;
    std::exception_ptr error;
  };
  /// Starts every entry's tool on its network for `time_to_run` seconds, writing its CSV, all
  /// processes created back to back; called by the last worker to arrive.
  virtual void start_networks(std::vector<NetworkStart>& starts);
  /// Waits until the run started between `started_at` and `started_by` has ended (an alarm of
  /// the module, `alarm`, stops it at once and gives a result of 0 seconds), then reads its rates
  /// and its span from the tool's CSV file. Raises "Can't open file: <csv>. See <log>", an error
  /// naming the file and a missing column, and "stof" for a field that is no number.
  virtual NetworkThroughputResult finish_network(qit::InferRunner& runner,
                                                 const std::string& network,
                                                 const std::string& device_id,
                                                 const std::string& csv_path, double started_at,
                                                 double started_by, const std::atomic<bool>& alarm);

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
  struct ModuleAlarm;
  struct RunStart;
  struct RunEnd;
  // Runs `network` on the module together with the other modules, once more when their runs
  // did not overlap long enough.
  NetworkThroughputResult measure(qit::InferRunner& runner, const std::string& network,
                                  const std::string& device_id, const std::string& network_path,
                                  ModuleAlarm& alarm);
  // Called by the last worker to arrive at the barrier, with every module's part of the phase:
  // starts the tools, or judges how long the ended runs overlapped.
  void on_phase(const quarvelrt::SubscriberDataList& parts);
  // Waits a bounded time for the run's tool to end by itself, then stops it.
  void end_run(qit::InferRunner& runner, const std::string& device_id);

  std::mutex mutex_;             // guards what follows
  bool terminated_ = false;      // the barrier was shut down
  std::string overlap_text_;     // the last runs' overlap when it was too short; else empty
  std::string overlap_failure_;  // runs that overlapped too little twice; else empty
};
