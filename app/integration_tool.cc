#include "app/integration_tool.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/cli.h"
#include "app/logger.h"
#include "device/device_factory.h"
#include "reports/earlier_summaries.h"
#include "reports/html_summary.h"
#include "reports/json_summary.h"
#include "reports/junit_summary.h"
#include "reports/summary_gate.h"
#include "testers/test_catalogue.h"
#include "testers/test_observer.h"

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
  // A test that watches the others is told where each of them starts and ends, and runs once
  // they are over, also when a failure stopped them.
  std::vector<std::shared_ptr<Tester>> tests, watchers;
  for (auto& tester : get_testers()) {
    (dynamic_cast<TestObserver*>(tester.get()) ? watchers : tests).push_back(tester);
  }
  if (tests.empty()) {
    throw std::runtime_error("No tests were selected for " + watchers.front()->name() +
                             " to watch. Edit your configuration file and re-run");
  }
  const auto tell = [&](void (TestObserver::*event)(const std::string&), const std::string& test) {
    for (auto& watcher : watchers) (dynamic_cast<TestObserver&>(*watcher).*event)(test);
  };
  for (auto& tester : tests) {
    const std::string test = tester->name();
    tell(&TestObserver::test_starting, test);
    const bool passed = tester->run(result);
    tell(&TestObserver::test_ended, test);
    if (!passed && !config.continue_to_next_test_upon_failure) {
      logger->trace("stopping execution after a failed test");
      break;
    }
  }
  for (auto& watcher : watchers) watcher->run(result);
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

std::shared_ptr<Tester> IntegrationTool::make_tester(const TestRow& row,
                                                     const TesterInputs& inputs) {
  return row.make(inputs);
}

std::vector<std::shared_ptr<Tester>> IntegrationTool::get_testers() {
  const TesterInputs inputs{config, config.run_modules, std::make_shared<DeviceFactory>()};
  // The catalogue's order is the run order; a test whose key is absent from the configuration
  // counts as not selected.
  std::vector<std::shared_ptr<Tester>> testers;
  for (const auto& row : test_catalogue()) {
    if (!config.test_list[row.key]) continue;
    testers.push_back(make_tester(row, inputs));
  }
  if (testers.empty()) {
    throw std::runtime_error("No tests were selected. Edit your configuration file and re-run");
  }
  return testers;
}
