#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/device_id.h"

class IDeviceFactory;
class Tester;
namespace qit {
struct Config;
}  // namespace qit

/// The tests this program knows.
enum class TestKind {
  inference_difference,
  pcie_throughput,
  thermal_theta,
  pcie_configuration,
  thermal_stress,
  performance,
  overcurrent,
  pcie_link_health,
};

/// What a tester is made from.
struct TesterInputs {
  const qit::Config& config;  // outlives the tester
  std::vector<qit::DeviceID> devices;
  std::shared_ptr<IDeviceFactory> factory;
};

/// Everything the program says about one test: the only place its names are written.
struct TestRow {
  TestKind kind;
  std::string key;           // its key in the configuration's "test_list"
  std::string display_name;  // on the console, in the log and in the summary lines' "Test name"
  std::string record_type;   // the `test_type` of its records
  std::string json_key;      // the key its records are written under in summary.json
  std::shared_ptr<Tester> (*make)(const TesterInputs& inputs);
};

/// Every test, one row each, in the order a run runs them.
const std::vector<TestRow>& test_catalogue();
/// The row of `kind`.
const TestRow& test_row(TestKind kind);
/// The row whose records carry `record_type`; nullptr when no test has such records.
const TestRow* row_of_record(const std::string& record_type);
