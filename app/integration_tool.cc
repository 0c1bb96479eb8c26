#include "app/integration_tool.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/cli.h"
#include "app/logger.h"
#include "app/test_keys.h"
#include "device/device_factory.h"
#include "reports/earlier_summaries.h"
#include "reports/html_summary.h"
#include "reports/json_summary.h"
#include "reports/junit_summary.h"
#include "reports/summary_gate.h"
#include "testers/infer_diff_tester.h"
#include "testers/over_current_tester.h"
#include "testers/pcie_configuration_tester.h"
#include "testers/pcie_throughput_tester.h"
#include "testers/performance_tester.h"
#include "testers/stress_tester.h"
#include "testers/thermal_tester.h"

namespace {

// A module that did not enumerate is the commonest fault of a new host: a run on the modules
// that did appear would pass.
void check_module_count(unsigned expected, std::vector<qit::DeviceID> found) {
  if (found.size() == expected) return;
  std::sort(found.begin(), found.end());
  std::string message = "Expected " + std::to_string(expected) +
                        (expected == 1 ? " module" : " modules") + ", found " +
                        std::to_string(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) message += (i == 0 ? ": " : ", ") + found[i].str();
  throw std::runtime_error(message);
}

// The configuration file of the run about to start (read_cli ends the program for -h, -v and
// -g). No summary of an earlier run survives in the working folder as if it were this run's,
// however this run ends.
std::string start_run(int argc, char** argv) {
  std::string input_file = qit::cli::read_cli(argc, argv);
  qit::set_aside_earlier_summaries();
  return input_file;
}

}  // namespace

IntegrationTool::IntegrationTool(int argc, char** argv)
    : config(qit::parse_config(start_run(argc, argv))), logger(qit::get_logger()) {
  result.generic_info.date_of_execution = get_date();
  result.generic_info.user_configuration_comment = config.user_comment;
  result.generic_info.version_tool = config.version;
  result.generic_info.continue_to_next_test_upon_failure =
      config.continue_to_next_test_upon_failure;

  // The driver only records the modules; every tester opens its own.
  DeviceFactory factory;
  if (config.expected_module_count) {
    check_module_count(*config.expected_module_count, factory.scan_devices());
  }
  for (auto& device : factory.get_devices(config.run_modules)) {
    result.generic_info.tested_modules.push_back(device.get_device_info());
  }
}

void IntegrationTool::run() {
  run_testers();
  // From here on the run has ended: an interrupt no longer changes its outcome.
  if (!qit::begin_final_summaries()) {
    logger->trace("summaries not written: the run is being interrupted");
    return;
  }
  create_json_summary(result);
  create_junit_summary(result);
  create_html_summary(true);
}

void IntegrationTool::run_testers() {
  logger->trace("running tests");
  for (auto& tester : get_testers()) {
    if (!tester->run(result) && !config.continue_to_next_test_upon_failure) {
      logger->trace("stopping execution after a failed test");
      break;
    }
  }
}

int IntegrationTool::exit_status() const {
  if (!config.exit_status_on_test_failure) return 0;
  for (const auto& record : result.tests) {
    if (record && record->pass_fail == "Fail") {
      logger->info("A test failed: the run ends with status {} (exit_status_on_test_failure)",
                   *config.exit_status_on_test_failure);
      return static_cast<int>(*config.exit_status_on_test_failure);
    }
  }
  return 0;
}

std::shared_ptr<Tester> IntegrationTool::make_tester(const std::string&, const MakeTester& make) {
  return make ? make() : nullptr;
}

std::vector<std::shared_ptr<Tester>> IntegrationTool::get_testers() {
  std::shared_ptr<IDeviceFactory> factory = std::make_shared<DeviceFactory>();
  const auto& devices = config.run_modules;
  using Make = std::function<std::shared_ptr<Tester>()>;

  // The run order; a test whose key is absent from the configuration counts as not selected.
  const std::vector<std::pair<std::string, Make>> known_tests = {
      {TEST_INFER, [&] { return std::make_shared<InferDiffTester>(devices, factory); }},
      {TEST_PCIE_THROUGHPUT,
       [&] {
         return std::make_shared<PcieThroughputTester>(
             devices, config.pcie_throughput_test_parameters, factory);
       }},
      {TEST_THERMAL,
       [&] {
         return std::make_shared<ThermalTester>(
             devices, config.thermal_theta_estimation_test_parameters, factory);
       }},
      {TEST_PCIE_CONFIG,
       [&] {
         return std::make_shared<PcieConfigurationTester>(
             devices, config.pcie_configuration_test_parameters, factory);
       }},
      {TEST_STRESS,
       [&] {
         return std::make_shared<StressTester>(devices, config.thermal_stress_test_parameters,
                                               factory);
       }},
      {TEST_PERFORMANCE,
       [&] {
         return std::make_shared<PerformanceTester>(devices, config.performance_config, factory);
       }},
      {TEST_OC, [&] { return std::make_shared<OverCurrentTester>(devices, factory); }},
  };

  std::vector<std::shared_ptr<Tester>> testers;
  for (const auto& [key, make] : known_tests) {
    if (!config.test_list[key]) continue;
    if (auto tester = make_tester(key, make)) {
      testers.push_back(std::move(tester));
    } else {
      logger->warn("{} is selected, but this build has no tester for it: it does not run", key);
    }
  }
  if (testers.empty()) {
    throw std::runtime_error("No tests were selected. Edit your configuration file and re-run");
  }
  return testers;
}
