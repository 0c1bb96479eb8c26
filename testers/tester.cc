/*
 * Carries out the steps that test modules share: check support, run each device, then gather the
 * verdicts. Derived testers supply run_single_device, which leads to records in results, and
 * collect turns those into the run's records and summary lines. The start time is taken first
 * because collect measures every duration from it.
 */
#include "testers/tester.h"

#include "app/clock.h"
#include "app/install_paths.h"
#include "app/logger.h"

Tester::Tester(std::vector<qit::DeviceID> ids, std::shared_ptr<IDeviceFactory> factory)
    : logger(qit::get_logger()), device_ids(std::move(ids)), factory_(std::move(factory)) {
  // Scans through factory_, not the factory parameter, which has been moved from by now.
  if (device_ids.empty()) device_ids = factory_->scan_devices();
}

bool Tester::run(Result& result) {
  start_time = qit::clock().now_seconds();
  logger->info("{} started", name());

  std::string unsupported;
  for (auto& device : get_devices()) {
    if (can_test_run_on_device(device)) continue;
    // The first unsupported id opens the bracket and later ones add a comma, giving "[ a, b ]". A
    // string still empty after the loop means every device is supported.
    unsupported += unsupported.empty() ? "[ " : ", ";
    unsupported += device.id();
  }
  if (!unsupported.empty()) {
    unsupported += " ]";
    logger->warn(
        "{} cannot be executed for {} due to incompatible system configuration - missing INA231",
        name(), "devices: " + unsupported);
  }

  // An unsupported device still runs: the test decides what to record for it.
  const bool all_devices_supported = unsupported.empty();
  for (auto& device : get_devices()) run_single_device(device, all_devices_supported);

  const bool passed = collect(result);
  // A failure reads "skipped" as soon as one device lacked support, even if a supported device
  // failed. The return value is false either way.
  logger->info("{} {}", name(), passed ? "passed" : all_devices_supported ? "failed" : "skipped");
  return passed;
}

bool Tester::can_test_run_on_device(const qit::Device&) {
  return true;
}

std::vector<qit::Device> Tester::get_devices() {
  logger->trace("get devices");
  // The factory gets the id list by non-const reference and may reorder it.
  return factory_->get_devices(device_ids);
}

bool Tester::collect(Result& result) {
  bool passed = true;
  for (const auto& record : results) {
    // Measured when the record is collected, so each line counts from the start of the whole test,
    // not of its device.
    const auto elapsed = static_cast<float>(qit::clock().now_seconds() - start_time);
    result.generic_info.tests_summary.push_back(
        TestSummary{record->device_id, record->pass_fail, elapsed, name()});
    result.tests.push_back(record);
    if (record->pass_fail != "Pass") passed = false;
  }
  return passed;
}

std::string Tester::get_base() {
  return BASE_DIR;
}

std::string Tester::get_object_path(qit::Device& device, const std::string& directory,
                                    const std::string& file) {
  return BASE_DIR + "/" + directory + "/" + device.get_device_arch() + "/" + file;
}
