#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "device/device.h"
#include "device/device_factory.h"
#include "reports/result.h"

/// Base of every test module: runs the test on its devices and adds one record and one
/// summary line per device outcome to the run's Result.
class Tester {
 public:
  Tester(std::vector<qit::DeviceID> device_ids, std::shared_ptr<IDeviceFactory> factory);
  virtual ~Tester() = default;

  /// Runs the test on every device; true when every record passed. Errors propagate.
  virtual bool run(Result& result);
  /// The test's display name.
  virtual std::string name() const = 0;
  /// Whether the device has what the test needs.
  virtual bool can_test_run_on_device(const qit::Device& device);
  /// Opens this tester's devices anew, in ascending order.
  virtual std::vector<qit::Device> get_devices();
  /// Adds summaries and records to `result`; true when every record passed.
  virtual bool collect(Result& result);
  /// Runs the test on one device, or starts a worker that does.
  virtual void run_single_device(qit::Device device, bool all_devices_supported) = 0;

  /// The base directory of the installed networks and data files.
  static std::string get_base();
  /// BASE_DIR/directory/<device architecture>/file.
  static std::string get_object_path(qit::Device& device, const std::string& directory,
                                     const std::string& file);

 protected:
  std::int64_t start_time = 0;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<qit::DeviceID> device_ids;
  std::vector<std::shared_ptr<TestDetails>> results;

 private:
  std::shared_ptr<IDeviceFactory> factory_;
};

/// One worker thread per device, awaited in device order; the first worker error is raised
/// again once every worker has ended.
template <typename Record>
class DeviceWorkers {
 public:
  /// Starts `work` on a thread of its own: workers that meet at a barrier must all run at once.
  template <typename Work>
  void start(Work&& work) {
    futures_.push_back(std::async(std::launch::async, std::forward<Work>(work)));
  }
  /// Waits for every worker, then hands each record to `sink` in start order. No worker is
  /// still running when an error leaves.
  template <typename Sink>
  void collect(Sink&& sink) {
    auto futures = std::move(futures_);
    futures_.clear();
    for (auto& future : futures) future.wait();
    for (auto& future : futures) sink(future.get());
  }

 private:
  std::vector<std::future<Record>> futures_;
};
