#include "app/config.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/install_paths.h"
#include "device/device_factory.h"

using nlohmann::json;

namespace {

constexpr unsigned kDefaultGeneration = 3;
constexpr unsigned kDefaultLanes = 4;
constexpr float kDefaultThreshold = 20.0f;
constexpr float kDefaultDtemp = 0.3f;
constexpr float kDefaultMaxPower = 7.0f;
constexpr unsigned kDefaultDsample = 15;
constexpr unsigned kLeastDsample = 2;
constexpr unsigned kDefaultStressSeconds = 24 * 60 * 60;
constexpr unsigned kPredictionRunSeconds = 60 * 60;
constexpr unsigned kMaxStressMinutes = 2880;

// `value` as an unsigned number by the JSON library's rules. A fraction no unsigned number can
// hold (the library's conversion would be undefined) is refused like a value of the wrong type.
unsigned read_unsigned(const json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number > -1.0 && number < 4294967296.0)) {
      throw json::type_error::create(
          302, "number " + value.dump() + " does not fit an unsigned integer", &value);
    }
  }
  return value.get<unsigned>();
}

// The value at `key`, or `fallback` when the JSON library cannot give one.
template <typename T>
T value_or(const json& j, const char* key, T fallback) {
  try {
    if constexpr (std::is_same_v<T, unsigned>) {
      return read_unsigned(j.at(key));
    } else {
      return j.at(key).get<T>();
    }
  } catch (const json::exception&) {
    return fallback;
  }
}

constexpr unsigned kLowestFailureStatus = 2;  // 0 and 1 already mean completed and stopped
constexpr unsigned kHighestFailureStatus = 255;

// A whole number of at least `lowest` and at most `highest` under `key`, when the key is given.
std::optional<unsigned> optional_count(const json& object, const char* key, unsigned lowest,
                                       unsigned highest, const std::string& error) {
  const auto entry = object.find(key);
  if (entry == object.end()) return std::nullopt;
  if (entry->is_number_unsigned()) {
    const auto value = entry->get<std::uint64_t>();
    if (value >= lowest && value <= highest) return static_cast<unsigned>(value);
  }
  throw std::runtime_error(error);
}

std::string thermal_dir() {
  return BASE_DIR + "/thermal/";
}

// Architecture of the first module present, in ascending location order.
std::string first_device_arch() {
  std::vector<qit::DeviceID> all;
  return DeviceFactory().get_devices(all).front().get_device_arch();
}

// An empty section means defaults; otherwise each entry either sets the defaults (no location,
// or "all" as its last location) or adds one record per location it names. Devices without a
// record of their own get every field's default when no entry sets the defaults.
template <typename T>
void read_section(const json& section, qit::TestConfig<T>& config) {
  if (section.empty()) {
    config.default_params = section.get<T>();
    return;
  }
  bool defaults_read = false;
  for (const auto& entry : section) {
    const json& ids = entry.at("selected_pcie_id");
    if (ids.empty() || ids.back() == "all") {
      config.default_params = entry.at("parameters").get<T>();
      defaults_read = true;
      continue;
    }
    for (const auto& id : ids) {
      T params = entry.at("parameters").get<T>();
      params.selected_pcie_id = id.get<std::string>();
      config.device_params.push_back(std::move(params));
    }
  }
  // Read last, so that the entries' own faults are reported first.
  if (!defaults_read) config.default_params = json::object().get<T>();
}

}  // namespace

void from_json(const json& j, PcieThroughputConfig& config) {
  config.threshold = value_or(j, "threshold", kDefaultThreshold);
}

void from_json(const json& j, LinkHealthParameters& params) {
  if (!j.is_object()) {
    throw std::runtime_error(
        "Invalid pcie_link_health_test_parameters value given. Must be an object");
  }
  const auto limit = j.find("max_correctable_per_minute");
  if (limit == j.end()) return;
  // A limit of the wrong kind would silently pass or fail every module: it is refused.
  if (!limit->is_number() || !(limit->get<double>() >= 0) || !std::isfinite(limit->get<double>())) {
    throw std::runtime_error(
        "Invalid max_correctable_per_minute value given. Must be a number of 0 or more "
        "(correctable errors per minute of load)");
  }
  params.max_correctable_per_minute = limit->get<double>();
}

void from_json(const json& j, PcieConfigParams& params) {
  params.expected_pcie_generation = value_or(j, "expected_pcie_generation", kDefaultGeneration);
  params.expected_pcie_lanes_number = value_or(j, "expected_pcie_lanes_number", kDefaultLanes);
}

void from_json(const json& j, StressTestParameters& params) {
  try {
    params.tested_qnf = j.at("tested_qnf").get<std::string>();
  } catch (const json::exception&) {
    params.tested_qnf = thermal_dir() + first_device_arch() + "/57.qnf";
  }
  // The shipped networks have known frame rates; a user's own network must say what it expects.
  params.expected_fps = 0;
  if (params.tested_qnf.find(thermal_dir()) == std::string::npos) {
    params.expected_fps = read_unsigned(j.at("expected_fps"));
  }

  params.tinf_prediction_run = value_or(j, "tinf_prediction_run", false);
  if (params.tinf_prediction_run) {
    params.duration = kPredictionRunSeconds;
    return;
  }
  unsigned minutes = 0;
  try {
    minutes = read_unsigned(j.at("duration"));
  } catch (const json::exception&) {
    params.duration = kDefaultStressSeconds;
    return;
  }
  if (minutes < 1 || minutes > kMaxStressMinutes) {
    throw std::runtime_error(
        "Invalid duration value given. Must be a positive number lower than 2880 minutes (48 "
        "hours)");
  }
  params.duration = minutes * 60;
}

void from_json(const json& j, ThermalTestParams& params) {
  params.dtemp = value_or(j, "dtemp", kDefaultDtemp);
  params.max_power = value_or(j, "max_power", kDefaultMaxPower);
  // Only a missing key means the default: a wrong type, or no object at all, is refused.
  try {
    params.dsample = read_unsigned(j.at("dsample"));
  } catch (const json::out_of_range&) {
    params.dsample = kDefaultDsample;
  }
  // A window of fewer than two samples shows no spread at all, and so no settling.
  if (params.dsample < kLeastDsample) {
    throw std::runtime_error(
        "Invalid dsample value given. Must be a whole number of at least 2 (samples)");
  }
}

namespace qit {

void from_json(const json& j, DeviceID& id) {
  static const std::regex pattern(PCI_ID_PATTERN);
  const auto text = j.get<std::string>();
  if (!std::regex_match(text, pattern)) throw std::runtime_error("Invalid pci id value given");
  id = DeviceID(text);
}

void from_json(const json& j, std::vector<DeviceID>& ids) {
  ids.clear();
  for (const auto& element : j) {
    if (element.is_string() && element.get_ref<const std::string&>() == "all") continue;
    ids.push_back(element.get<DeviceID>());
  }
}

void from_json(const json& j, TestConfig<PcieConfigParams>& config) {
  read_section(j, config);
}
void from_json(const json& j, TestConfig<StressTestParameters>& config) {
  read_section(j, config);
}
void from_json(const json& j, TestConfig<ThermalTestParams>& config) {
  read_section(j, config);
}

void from_json(const json& j, Config& config) {
  const json& general = j.at("general_configuration");
  config.continue_to_next_test_upon_failure =
      general.at("continue_to_next_test_upon_failure").get<bool>();
  config.user_comment = general.at("user_comment").get<std::string>();
  config.run_modules = general.at("run_modules").get<std::vector<DeviceID>>();
  config.version = general.at("version").get<std::string>();
  config.exit_status_on_test_failure = optional_count(
      general, "exit_status_on_test_failure", kLowestFailureStatus, kHighestFailureStatus,
      "Invalid exit_status_on_test_failure value given. Must be a whole number from 2 to 255");
  config.expected_module_count = optional_count(
      general, "expected_module_count", 0, std::numeric_limits<unsigned>::max(),
      "Invalid expected_module_count value given. Must be a whole number of modules");

  config.test_list = j.at("test_list").get<std::map<std::string, bool>>();
  config.thermal_theta_estimation_test_parameters =
      j.at("thermal_theta_estimation_test_parameters").get<TestConfig<ThermalTestParams>>();
  config.thermal_stress_test_parameters =
      j.at("thermal_stress_test_parameters").get<TestConfig<StressTestParameters>>();
  config.performance_config.networks = generate_config_params();
  config.pcie_configuration_test_parameters =
      j.at("pcie_configuration_test_parameters").get<TestConfig<PcieConfigParams>>();
  config.pcie_throughput_test_parameters =
      j.at("pcie_throughput_test_parameters").get<PcieThroughputConfig>();
  if (const auto section = j.find("pcie_link_health_test_parameters"); section != j.end()) {
    config.pcie_link_health_test_parameters = section->get<LinkHealthParameters>();
  }
}

Config parse_config(const std::string& path) {
  std::error_code ignored;
  std::ifstream file(path);
  if (!file || std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error("Can't open file " + path);
  }
  return parse_config(json::parse(file));
}

Config parse_config(const json& document) {
  Config config;
  from_json(document, config);
  return config;
}

std::vector<PerformanceTestParameters> generate_config_params() {
  const std::string directory = BASE_DIR + "/performance/" + first_device_arch() + "/";
  return {
      {directory + "basic_model.qnf", PerformanceModel::basic},
      {directory + "heavy_load.qnf", PerformanceModel::heavy_load},
  };
}

}  // namespace qit
