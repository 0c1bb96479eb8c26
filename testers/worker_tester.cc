/*
 * Ends a device's test early and records why. abandon() stops the inference, then by its Leave
 * value removes one participant from infer_sync or terminates it through shut_down_because(),
 * whose first cause stopped_because() returns. It leaves the TestDetails untouched; mark_failed()
 * and mark_skipped() fill those in.
 */
#include "testers/worker_tester.h"

#include <exception>

#include "inference/infer_runner.h"

std::string alarm_failure_text(qit::InferRunSubscriptionStatus status) {
  switch (status) {
    case qit::OVERCURRENT:
      return "test failed due to overcurrent";
    case qit::OVERTEMPERATURE:
      return "test failed due to high temperature";
    default:
      return "test failed due to unknown reason";
  }
}

// `ids` is moved into the base, so the later initializers read device_ids instead. infer_sync
// stays null unless shape.in_step is set.
WorkerTesterBase::WorkerTesterBase(std::vector<qit::DeviceID> ids,
                                   std::shared_ptr<IDeviceFactory> factory, WorkerOptions shape)
    : Tester(std::move(ids), std::move(factory)),
      options(shape),
      infer_sync(shape.in_step ? get_infer_sync(static_cast<int>(device_ids.size())) : nullptr),
      console(device_ids) {}

bool WorkerTesterBase::can_test_run_on_device(const qit::Device& device) {
  if (!options.needs_ina231) return true;
  qit::Device copy = device;  // copies share the open module
  return copy.is_INA_supported();
}

void WorkerTesterBase::shut_down_because(const std::string& id, const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(root_cause_mutex_);
    // The first cause wins: if A fails and then B, the text still names A.
    if (root_cause_.empty()) root_cause_ = "stopped because " + id + " failed: " + cause;
  }
  // Runs after the lock is released, with the cause already stored for whoever reads it on
  // termination.
  if (infer_sync) infer_sync->terminate();
}

std::string WorkerTesterBase::stopped_because() const {
  std::lock_guard<std::mutex> lock(root_cause_mutex_);
  return root_cause_;
}

void WorkerTesterBase::abandon(const std::string& id, qit::InferRunner* runner, Leave leave,
                               const std::string& cause) {
  if (runner != nullptr) {
    // A failing stop is only logged, so infer_sync is still updated below.
    try {
      runner->stop();
    } catch (const std::exception& error) {
      logger->error("[{}] can't stop the inference: {}", id, error.what());
    }
  }
  if (leave == Leave::stay || !infer_sync) return;
  try {
    if (leave == Leave::for_good) {
      infer_sync->remove_one();
    } else {
      shut_down_because(id, cause);
    }
  } catch (const std::exception& error) {
    logger->error("[{}] {}", id, error.what());
  }
}

void WorkerTesterBase::mark_failed(TestDetails& record, const std::string& cause) {
  record.pass_fail = "Fail";
  record.fail_description = cause;
  logger->warn("[{}] {} failed: {}", record.device_id, name(), cause);
  console.set_const_buffer(record.device_id, "[" + record.device_id + "] Fail: " + cause);
}

// A skip counts as "Fail" too; only the description tells them apart.
void WorkerTesterBase::mark_skipped(TestDetails& record) const {
  record.pass_fail = "Fail";
  record.fail_description = "Test skipped - unsupported device";
}
