#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device/device_id.h"

namespace qit::PerformanceModel {
enum ModelType : int { basic = 0, heavy_load = 1 };
}  // namespace qit::PerformanceModel

struct PerformanceTestParameters {
  std::string network;  // full path of the compiled network
  qit::PerformanceModel::ModelType model_type = qit::PerformanceModel::basic;
};

struct PerformanceConfig {
  std::vector<PerformanceTestParameters> networks;
};

struct PcieThroughputConfig {
  float threshold = 0;
};

struct PcieConfigParams {
  std::string selected_pcie_id;
  unsigned expected_pcie_generation = 0;
  unsigned expected_pcie_lanes_number = 0;
};

struct StressTestParameters {
  std::string selected_pcie_id;
  std::string tested_qnf;
  unsigned expected_fps = 0;
  bool tinf_prediction_run = false;
  unsigned duration = 0;  // seconds; written in minutes in the file
};

struct LinkHealthParameters {
  double max_correctable_per_minute = 1;  // of load, at the module or at the port above it
};

struct ThermalTestParams {
  std::string selected_pcie_id;
  float dtemp = 0;
  float max_power = 0;
  unsigned dsample = 0;
};

// Readers of the configuration's records (the JSON library's customisation points). A key that
// is absent or unreadable takes its default, except where the configuration rules say otherwise.
void from_json(const nlohmann::json& j, PcieThroughputConfig& config);
/// Raises "Invalid max_correctable_per_minute value given. ..." for anything but a number of 0
/// or more, and "Invalid pcie_link_health_test_parameters value given. ..." when `j` is no object.
void from_json(const nlohmann::json& j, LinkHealthParameters& params);
void from_json(const nlohmann::json& j, PcieConfigParams& params);
/// Raises the duration error, the JSON library's error for a missing "expected_fps", and the
/// discovery error when "tested_qnf" is not given and no module is present.
void from_json(const nlohmann::json& j, StressTestParameters& params);
/// Raises the JSON library's error when "dsample" has the wrong type or `j` is no object.
void from_json(const nlohmann::json& j, ThermalTestParams& params);

namespace qit {

/// A test's parameters: defaults, and records for named devices in file order.
template <typename T>
struct TestConfig {
  T default_params{};
  std::vector<T> device_params;

  /// The first record naming `id`, or the defaults.
  T get(const DeviceID& id) const {
    for (const auto& params : device_params) {
      if (DeviceID(params.selected_pcie_id) == id) return params;
    }
    return default_params;
  }
};

struct Config {
  PerformanceConfig performance_config;
  PcieThroughputConfig pcie_throughput_test_parameters;
  LinkHealthParameters pcie_link_health_test_parameters;  // optional section
  TestConfig<PcieConfigParams> pcie_configuration_test_parameters;
  TestConfig<StressTestParameters> thermal_stress_test_parameters;
  TestConfig<ThermalTestParams> thermal_theta_estimation_test_parameters;
  bool continue_to_next_test_upon_failure = false;
  std::map<std::string, bool> test_list;
  std::string user_comment;
  std::string version;
  std::vector<DeviceID> run_modules;
  // Optional keys of general_configuration for automated hosts; absent keeps the plain rules.
  std::optional<unsigned> exit_status_on_test_failure;  // status of a run with a "Fail", 2-255
  std::optional<unsigned> expected_module_count;        // modules the host must show
};

/// A location text; raises "Invalid pci id value given" for anything else.
void from_json(const nlohmann::json& j, DeviceID& id);
/// Location texts, skipping "all"; a single string counts as a one-element list.
void from_json(const nlohmann::json& j, std::vector<DeviceID>& ids);
/// A section: defaults and per-device records.
void from_json(const nlohmann::json& j, TestConfig<PcieConfigParams>& config);
void from_json(const nlohmann::json& j, TestConfig<StressTestParameters>& config);
void from_json(const nlohmann::json& j, TestConfig<ThermalTestParams>& config);
/// The whole configuration, in the reading order that decides which error a faulty file reports.
void from_json(const nlohmann::json& j, Config& config);

/// Reads the configuration file. Raises "Can't open file <path>", the JSON library's errors,
/// the program's validation errors, and discovery errors (no module present).
Config parse_config(const std::string& path);
/// Reads a configuration from an already parsed document.
Config parse_config(const nlohmann::json& document);

/// The performance test's networks, built for the architecture of the first module found.
std::vector<PerformanceTestParameters> generate_config_params();

}  // namespace qit
