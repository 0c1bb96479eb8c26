#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inference/barrier.h"
#include "inference/infer_mode.h"
#include "testers/worker_tester.h"

namespace qit {
class InferRunnerWithoutThrottling;
}  // namespace qit

// How a network of the ladder ended.
inline const std::string CRASH_EVENT = "Crash";  // still running when the report was written
inline const std::string SUCCESS_EVENT = "Success";
inline const std::string OVERCURRENT_EVENT = "Over Current";
inline const std::string OVERTEMPERATURE_EVENT = "Over Temperature";
inline const std::string UNKNOWN_EVENT = "unknown";

/// The outcome of one network of the ladder on one device.
struct NetworkOverCurrentResult {
  std::string tested_nn;
  float measured_tj = 0;
  float measured_current = 0;
  float measured_power = 0;
  bool pass_nn = false;
  std::string exit_event;
};

class OverCurrentTestResult : public TestDetails {
 public:
  ~OverCurrentTestResult() override = default;

  std::vector<NetworkOverCurrentResult> network_results;
  std::string error_description;
};

/// What a device hands to the barrier: the network it is about to run or has just ended.
class NetworkFinishedData : public quarvelrt::SubscriberData {
 public:
  NetworkFinishedData(NetworkOverCurrentResult result, std::string id)
      : network_result(std::move(result)), device_id(std::move(id)) {}

  NetworkOverCurrentResult network_result;
  std::string device_id;
};

/// Drives every module through a ladder of ever heavier networks with throttling off, all
/// modules in step, until the module's own protection raises an event or the ladder ends.
/// Before every network it rewrites the summaries on disk, so that a host that dies under the
/// load leaves a report naming the network that brought it down.
class OverCurrentTester : public WorkerTester<OverCurrentTestResult> {
 public:
  OverCurrentTester(std::vector<qit::DeviceID> device_ids, std::shared_ptr<IDeviceFactory> factory);

  /// Keeps the interim summaries of `result` up to date while the base run runs.
  bool run(Result& result) override;
  std::string name() const override;
  /// Puts each device's record in place of its interim placeholder; raises a worker's error.
  bool collect(Result& result) override;

  /// The whole ladder on one device. Raises what a sensor read or the tool's start raises,
  /// after leaving the barrier.
  OverCurrentTestResult run_overcurrent_test(qit::Device device);
  /// True once an event was raised or the network's window has passed since `start_time`.
  bool should_stop(long start_time, bool event_raised) const;
  /// Turns a runner status into the network's exit event.
  void on_infer_status_changed(qit::InferRunSubscriptionStatus status, const std::string& device_id,
                               NetworkOverCurrentResult& result);

  const std::vector<std::string> overcurrent_networks = {"67.qnf",  "77.qnf",  "96.qnf",
                                                         "108.qnf", "118.qnf", "128.qnf"};
  const int time_to_run = 120;     // seconds the tool is told to run
  const int network_window = 110;  // seconds the test watches a network before ending it

 protected:
  OverCurrentTestResult run_on_device(qit::Device device) override {
    return run_overcurrent_test(device);
  }
  std::string record_type() const override;

 private:
  struct DeviceProgress;
  // Where one device's worker is on its ladder.
  struct Ladder {
    std::shared_ptr<DeviceProgress> progress;
    bool tool_running = false;  // started and not yet stopped by the worker
    bool left_barrier = false;
  };

  // Runs the ladder's network `number` in step with the others; false when the device's
  // ladder ends there. Raises what a sensor read or the tool's start raises.
  bool climb(qit::Device& device, qit::InferRunnerWithoutThrottling& runner, std::size_t number,
             Ladder& ladder, OverCurrentTestResult& record);
  // Ends the network the status or the tool's death ended, and this device's ladder.
  void end_ladder(const std::string& device_id, const NetworkOverCurrentResult& network,
                  Ladder& ladder, OverCurrentTestResult& record, const std::string& end_line);
  // Keeps `record` as the device's final outcome for the interim summaries.
  void keep_final(const OverCurrentTestResult& record);

  // The barrier's progress step: interim records and summaries of the handed-in networks.
  void write_interim_summaries(Result& result, const quarvelrt::SubscriberDataList& arrived);

  // Writes the interim summaries of the run's result; raises RunError when it cannot.
  void write_interim(const quarvelrt::SubscriberDataList& arrived);

  Result* interim_result_ = nullptr;  // the result of the run under way
  std::mutex interim_mutex_;          // one interim writer at a time
  std::mutex finals_mutex_;
  // The records of the devices whose ladder has ended; guarded by finals_mutex_.
  std::map<std::string, std::shared_ptr<OverCurrentTestResult>> finals_;
};
