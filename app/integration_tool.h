#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "app/config.h"
#include "reports/result.h"
#include "testers/test_catalogue.h"
#include "testers/tester.h"

/// The run driver: reads the command line and configuration, records the modules, runs the
/// selected testers in their fixed order and writes the summaries.
class IntegrationTool {
 public:
  /// Does all the preparation; may end the process while reading the command line.
  IntegrationTool(int argc, char** argv);
  virtual ~IntegrationTool() = default;

  /// Runs the testers and writes both summaries.
  void run();

  /// The process's status for a completed run: 0, or the configured
  /// exit_status_on_test_failure when some record failed.
  int exit_status() const;

  /// The run's result so far.
  const Result& get_result() const { return result; }

 protected:
  /// Builds the testers and runs them in order, stopping after a failure unless configured not to;
  /// a tester that is a TestObserver hears where each of the others starts and ends, and runs
  /// last. Raises when only such testers are selected.
  virtual void run_testers();
  /// One tester per selected test, in the fixed run order. Raises when none is selected.
  virtual std::vector<std::shared_ptr<Tester>> get_testers();

  /// The tester of the selected test of catalogue row `row`.
  virtual std::shared_ptr<Tester> make_tester(const TestRow& row, const TesterInputs& inputs);

 private:
  qit::Config config;
  std::shared_ptr<spdlog::logger> logger;
  Result result;
};
