/*
 * Builds one table that ties each test kind to its names and to the function that makes its
 * tester, and finds rows in it. The table is made on first use and is const from then on, so the
 * references and pointers the lookups give out stay valid while the program runs. A caller walks
 * the table or picks a row by kind or by a record's type, then calls the row's make to get a
 * tester. Both lookups scan from the front and take the first match, so they rely on kinds and
 * record types being unique.
 */
#include "testers/test_catalogue.h"

#include <algorithm>

#include "testers/infer_diff_tester.h"
#include "testers/over_current_tester.h"
#include "testers/pcie_configuration_tester.h"
#include "testers/pcie_link_health_tester.h"
#include "testers/pcie_throughput_tester.h"
#include "testers/performance_tester.h"
#include "testers/stress_tester.h"
#include "testers/thermal_tester.h"

namespace {

// The fields of a row are filled by position, and four strings stand side by side, so two swapped
// names would still compile. The lambdas capture nothing, which is what lets each convert to the
// plain function pointer in TestRow; whatever a tester needs must come through TesterInputs.
std::vector<TestRow> make_catalogue() {
  // Display name, record type and summary key differ in case and words from test to test: all
  // three are fixed by the reports users already read.
  return {
      {TestKind::inference_difference, "inference_difference_test", "Inference difference test",
       "inference_difference_test", "Inference Difference test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         // The inputs are const, so no constructor can move the device list or factory out of them
         // and one TesterInputs can serve every row in turn.
         return std::make_shared<InferDiffTester>(in.devices, in.factory);
       }},
      {TestKind::pcie_throughput, "pcie_throughput_test", "PCIe Throughput Test",
       "PCIe Throughput Test", "PCIe throughput test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         return std::make_shared<PcieThroughputTester>(
             in.devices, in.config.pcie_throughput_test_parameters, in.factory);
       }},
      {TestKind::thermal_theta, "thermal_theta_estimation_test",
       "Temperature Theta Estimation Test", "Temperature Theta Estimation Test",
       "Temperature Theta Estimation Test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         return std::make_shared<ThermalTester>(
             in.devices, in.config.thermal_theta_estimation_test_parameters, in.factory);
       }},
      {TestKind::pcie_configuration, "pcie_configuration_test", "PCIe Configuration",
       "PCIe Configuration Test", "PCIe Configuration Test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         return std::make_shared<PcieConfigurationTester>(
             in.devices, in.config.pcie_configuration_test_parameters, in.factory);
       }},
      {TestKind::thermal_stress, "thermal_stress_test", "Thermal Stress Test",
       "Thermal Stress Test", "Thermal Stress Test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         return std::make_shared<StressTester>(in.devices, in.config.thermal_stress_test_parameters,
                                               in.factory);
       }},
      {TestKind::performance, "performance_test", "Performance test", "Performance Test",
       "Performance Test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         return std::make_shared<PerformanceTester>(in.devices, in.config.performance_config,
                                                    in.factory);
       }},
      {TestKind::overcurrent, "overcurrent_test", "Over Current Test", "Over Current Test",
       "Over Current Test",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         // Like the inference difference row, this one takes no section of the configuration.
         return std::make_shared<OverCurrentTester>(in.devices, in.factory);
       }},
      // It watches the others rather than running in their sequence (see TestObserver): its
      // records come last.
      {TestKind::pcie_link_health, "pcie_link_health_test", "PCIe Link Health", "PCIe Link Health",
       "PCIe Link Health",
       [](const TesterInputs& in) -> std::shared_ptr<Tester> {
         return std::make_shared<PcieLinkHealthTester>(
             in.devices, in.config.pcie_link_health_test_parameters, in.factory);
       }},
  };
}

}  // namespace

const std::vector<TestRow>& test_catalogue() {
  // A local static is initialised once, even when several threads arrive together, and only when
  // first asked for, so code that runs during static initialisation can use it too.
  static const std::vector<TestRow> catalogue = make_catalogue();
  return catalogue;
}

// Every enumerator of TestKind has a row above, so the search ends on one and its result is
// dereferenced unchecked. A new enumerator needs its row before it is passed here.
const TestRow& test_row(TestKind kind) {
  const auto& rows = test_catalogue();
  return *std::find_if(rows.begin(), rows.end(),
                       [&](const TestRow& row) { return row.kind == kind; });
}

const TestRow* row_of_record(const std::string& record_type) {
  const auto& rows = test_catalogue();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const TestRow& r) { return r.record_type == record_type; });
  // Turns the iterator into a pointer to the table's own row, not to a copy, so the caller must
  // not delete it.
  return row == rows.end() ? nullptr : &*row;
}
