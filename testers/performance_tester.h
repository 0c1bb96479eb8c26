#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "inference/infer_mode.h"
#include "testers/worker_tester.h"

namespace qit::PerformanceModel {
/// The model's network file name: "basic_model.qnf" or "heavy_load.qnf". Raises
/// std::invalid_argument "Unidentified model type" for any other value.
std::string to_string(ModelType model);
}  // namespace qit::PerformanceModel

/// The frame rate a kind of module reaches with a model on a given link and host.
struct ReferenceNetwork {
  std::int32_t model_type;
  std::int32_t fps;
  std::int32_t pcie_generation;
  std::int32_t pcie_lanes;
  std::string device_arch;
  std::string host_arch;
};

/// Reference figures, searched in order.
extern const std::array<ReferenceNetwork, 16> reference_networks;

/// Seconds each network runs, as the console line shows them.
inline const std::string PERFORMANCE_TEST_INFER_DURATION_SECONDS_STR = "60";

/// One network run of one mode.
struct PerformanceTestNetworkResult {
  std::string tested_nn;
  qit::InferMode infer_mode;
  std::int32_t reference_fps = -1;
  std::int32_t measured_fps = 0;
  bool status = true;  // false when the run failed
  // How the rate was judged against the reference; empty when rates are not judged.
  std::string judgement;
};

class PerformanceTestResult : public TestDetails {
 public:
  ~PerformanceTestResult() override = default;

  std::vector<PerformanceTestNetworkResult> networks;
  std::int32_t detected_generation = 0;
  std::uint32_t detected_lanes = 0;
};

/// Runs every network of the configuration in every inference mode on all modules at once, in
/// step through a barrier, and records each run's frame rate next to its reference figure;
/// each module runs the networks of its own architecture. With a minimum ratio configured, a
/// rate below that share of its reference fails the module. A device event or a failed run on
/// one module ends the test on every module at once.
class PerformanceTester : public WorkerTester<PerformanceTestResult> {
 public:
  /// `config` must outlive the tester.
  PerformanceTester(std::vector<qit::DeviceID> device_ids, const PerformanceConfig& config,
                    std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;

  /// The whole test on one device, in its worker: the networks of the device's own
  /// architecture, in every mode. Raises reading and runner errors, after
  /// shutting the barrier down so that no other worker waits for this one.
  PerformanceTestResult run_all_tests_on_device(qit::Device device);

  /// The reference frame rate of the first matching row of reference_networks; -1 when none.
  static int get_reference_fps(qit::PerformanceModel::ModelType model, int lanes, int generation,
                               const std::string& host_arch, const std::string& device_arch);

 protected:
  PerformanceTestResult run_on_device(qit::Device device) override {
    return run_all_tests_on_device(device);
  }
  std::string record_type() const override;

 private:
  struct DeviceRun;

  // Runs one network on the device for the test's window. Returns false when the device's
  // sequence ends here.
  bool run_network(qit::Device& device, const PerformanceTestParameters& entry, qit::InferMode mode,
                   const std::shared_ptr<DeviceRun>& state);
  // Judges a completed run's rate against its reference when the configuration asks for it.
  void judge_rate(PerformanceTestNetworkResult& run, const std::string& device_arch,
                  DeviceRun& state) const;

  const PerformanceConfig& config;
};
