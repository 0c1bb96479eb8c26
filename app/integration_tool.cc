#include "app/integration_tool.h"

#include <functional>
#include <stdexcept>
#include <string>

#include "app/cli.h"
#include "app/logger.h"
#include "app/test_keys.h"
#include "device/device_factory.h"
#include "reports/html_summary.h"
#include "reports/json_summary.h"
#include "testers/infer_diff_tester.h"
#include "testers/pcie_configuration_tester.h"
#include "testers/stress_tester.h"

IntegrationTool::IntegrationTool(int argc, char** argv)
    : config(qit::parse_config(qit::cli::read_cli(argc, argv))), logger(qit::get_logger()) {
  result.generic_info.date_of_execution = get_date();
  result.generic_info.user_configuration_comment = config.user_comment;
  result.generic_info.version_tool = config.version;
  result.generic_info.continue_to_next_test_upon_failure =
      config.continue_to_next_test_upon_failure;

  // The driver only records the modules; every tester opens its own.
  DeviceFactory factory;
  for (auto& device : factory.get_devices(config.run_modules)) {
    result.generic_info.tested_modules.push_back(device.get_device_info());
  }
}

void IntegrationTool::run() {
  run_testers();
  create_json_summary(result);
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

std::vector<std::shared_ptr<Tester>> IntegrationTool::get_testers() {
  std::shared_ptr<IDeviceFactory> factory = std::make_shared<DeviceFactory>();
  const auto& devices = config.run_modules;
  using Make = std::function<std::shared_ptr<Tester>()>;

  // The run order; a test whose key is absent from the configuration counts as not selected.
  const std::vector<std::pair<std::string, Make>> known_tests = {
      {TEST_INFER, [&] { return std::make_shared<InferDiffTester>(devices, factory); }},
      {TEST_PCIE_THROUGHPUT, nullptr},
      {TEST_THERMAL, nullptr},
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
      {TEST_PERFORMANCE, nullptr},
      {TEST_OC, nullptr},
  };

  std::vector<std::shared_ptr<Tester>> testers;
  for (const auto& [key, make] : known_tests) {
    if (config.test_list[key] && make) testers.push_back(make());
  }
  if (testers.empty()) {
    throw std::runtime_error("No tests were selected. Edit your configuration file and re-run");
  }
  return testers;
}
