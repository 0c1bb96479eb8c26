#pragma once

#include <memory>
#include <string>
#include <vector>

// The run's result model: run-level information, one summary line per test record, and the
// per-device test records themselves (each test module derives its own record from TestDetails).

struct TestedModule {
  std::string pcie_location;
  std::string product_name;
  std::string serial_number;
};

struct TestSummary {
  std::string pcie_location;
  std::string pass_fail;
  float test_duration = 0;
  std::string test_name;
};

struct GenericInfo {
  std::string date_of_execution;
  std::vector<TestedModule> tested_modules;
  std::vector<TestSummary> tests_summary;
  std::string user_configuration_comment;
  std::string version_tool;
  bool continue_to_next_test_upon_failure = false;
};

/// Base of every per-device test record; `test_type` chooses its JSON form.
class TestDetails {
 public:
  virtual ~TestDetails() = default;

  std::string device_id;
  std::string fail_description;
  std::string pass_fail;
  std::string test_type;
};

struct Result {
  GenericInfo generic_info;
  std::vector<std::shared_ptr<TestDetails>> tests;
};
