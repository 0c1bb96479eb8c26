#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/errors.h"
#include "inference/barrier.h"
#include "inference/infer_mode.h"
#include "inference/sync_console_handler.h"
#include "testers/tester.h"

namespace qit {
class InferRunner;
}  // namespace qit

/// What sets one worker tester's frame apart from another's.
struct WorkerOptions {
  bool in_step = false;       // the workers meet at a barrier between their steps
  bool needs_ina231 = false;  // only modules with the INA231 current monitor can be tested
};

/// The text of a module's failure by an alarm of its own: "test failed due to overcurrent",
/// "... high temperature", "... unknown reason".
std::string alarm_failure_text(qit::InferRunSubscriptionStatus status);

/// The frame of the testers that run one worker per module: the console every worker writes
/// to, the barrier of the testers whose modules go in step, the check for the current monitor,
/// and the way a worker gives up on its module.
class WorkerTesterBase : public Tester {
 public:
  /// Whether the module has the INA231 current monitor, for the tests that need one; true for
  /// the others.
  bool can_test_run_on_device(const qit::Device& device) override;

 protected:
  WorkerTesterBase(std::vector<qit::DeviceID> device_ids, std::shared_ptr<IDeviceFactory> factory,
                   WorkerOptions options);

  /// Readings one temperature sample averages.
  static constexpr std::uint8_t kReadingsPerSample = 5;

  /// How a worker that gives up on its module leaves the barrier.
  enum class Leave {
    stay,       // not at all: it has left already, or its test has no barrier
    for_good,   // it leaves, and the others go on without it
    shut_down,  // it shuts the barrier down, which ends the test on every module
  };
  /// Stops `runner` when one is given and leaves the barrier as `leave` says; a shut-down names
  /// `cause` as the module's failure. What either raises is logged, not raised: the caller is
  /// on its way out with an error of its own.
  void abandon(const std::string& device_id, qit::InferRunner* runner, Leave leave,
               const std::string& cause = "");
  /// Shuts the barrier down because `device_id` failed with `cause`, which ends the test on
  /// every module; the first module to do so is the one the others name.
  void shut_down_because(const std::string& device_id, const std::string& cause);
  /// "stopped because <module> failed: <cause>" for the first module that shut the barrier
  /// down; empty while none did.
  std::string stopped_because() const;
  /// Gives `record` the outcome of a module the test cannot run on.
  void mark_skipped(TestDetails& record) const;
  /// Gives `record` the outcome of a module whose part of the test ended with an error of its
  /// own, `cause`, and says so in the log and on the module's console line.
  void mark_failed(TestDetails& record, const std::string& cause);

  const WorkerOptions options;

 private:
  mutable std::mutex root_cause_mutex_;
  std::string root_cause_;  // guarded by root_cause_mutex_

 protected:
  std::shared_ptr<quarvelrt::Barrier> infer_sync;  // null unless the workers go in step
  SyncConsoleHandler console;
};

/// A worker tester whose workers each return one `Record`: it starts them, gives every module
/// the skipped record when some module lacks what the test needs, and collects the records in
/// module order. An error that concerns one module ends that module's part only: its record
/// fails with the error as its cause and the other modules carry on. A RunError ends the run.
template <typename Record>
class WorkerTester : public WorkerTesterBase {
 public:
  /// Starts the device's worker, or, when some module cannot be tested, records it as skipped.
  void run_single_device(qit::Device device, bool all_devices_supported) override {
    if (!all_devices_supported) {
      Record record = first_record(device);
      logger->trace("[{}] skipping test - unsupported device", record.device_id);
      mark_skipped(record);
      workers_.start([record = std::move(record)] { return record; });
      return;
    }
    workers_.start([this, device] { return run_isolated(device); });
  }
  /// Awaits every worker and adds their records. Raises the first worker error once all
  /// workers have ended.
  bool collect(Result& result) override {
    logger->trace("collecting all promises");
    await_workers(
        [this](Record record) { results.push_back(std::make_shared<Record>(std::move(record))); });
    return Tester::collect(result);
  }

 protected:
  using WorkerTesterBase::WorkerTesterBase;

  /// The whole test on one module, in its own worker.
  virtual Record run_on_device(qit::Device device) = 0;
  /// The record every outcome on `device` starts from: its module and its test.
  virtual Record first_record(qit::Device& device) {
    Record record;
    record.device_id = device.id();
    record.test_type = record_type();
    return record;
  }
  /// The `test_type` of this test's records.
  virtual std::string record_type() const = 0;

  /// The record of a module whose worker ended with `cause`: by default its first record,
  /// failed with the cause. The worker has stopped its tool and left the barrier.
  virtual Record failed_record(qit::Device& device, const std::string& cause) {
    Record record = first_record(device);
    mark_failed(record, cause);
    return record;
  }

  /// Waits for every worker, then hands each record to `sink` in module order.
  template <typename Sink>
  void await_workers(Sink&& sink) {
    workers_.collect(std::forward<Sink>(sink));
  }

 private:
  Record run_isolated(qit::Device device) {
    try {
      return run_on_device(device);
    } catch (const RunError&) {
      throw;
    } catch (const std::exception& error) {
      return failed_record(device, error.what());
    }
  }

  DeviceWorkers<Record> workers_;
};
