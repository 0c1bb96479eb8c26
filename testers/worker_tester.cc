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

void WorkerTesterBase::abandon(const std::string& id, qit::InferRunner* runner, Leave leave) {
  if (runner != nullptr) {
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
      infer_sync->terminate();
    }
  } catch (const std::exception& error) {
    logger->error("[{}] {}", id, error.what());
  }
}

void WorkerTesterBase::mark_skipped(TestDetails& record) const {
  record.pass_fail = "Fail";
  record.fail_description = "Test skipped - unsupported device";
}
