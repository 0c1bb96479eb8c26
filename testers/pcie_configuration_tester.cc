/*
 * Compares the speed and width at which each PCIe link is running with the expected generation and
 * lane count, and adds one record per device to the results. For one device, the parameters are
 * picked by its id, the current link values are read, and the device passes only if both match
 * exactly.
 */
#include "testers/pcie_configuration_tester.h"

#include <algorithm>

#include <fmt/format.h>

#include "testers/test_catalogue.h"

PcieConfigurationTester::PcieConfigurationTester(std::vector<qit::DeviceID> ids,
                                                 qit::TestConfig<PcieConfigParams> parameters,
                                                 std::shared_ptr<IDeviceFactory> factory)
    : Tester(std::move(ids), std::move(factory)), parameters_(std::move(parameters)) {}

std::string PcieConfigurationTester::name() const {
  return test_row(TestKind::pcie_configuration).display_name;
}

void PcieConfigurationTester::run_single_device(qit::Device device, bool) {
  const std::string id = device.id();
  const PcieConfigParams params = parameters_.get(qit::DeviceID(id));

  const float speed = device.get_pci_value(PciValue::current_link_speed);
  const std::uint8_t generation = pci_generation_of_speed(speed);
  const float width = device.get_pci_value(PciValue::current_link_width);
  // The clamp keeps the conversion within what the type can hold, since casting an out-of-range
  // float is undefined; a reading of 300 would be recorded as 255.
  const auto lanes = static_cast<std::uint8_t>(std::clamp(width, 0.0f, 255.0f));
  logger->trace("[{}] current gen, width: {}{},{}", id, generation, pci_speed_note(speed), lanes);

  auto record = std::make_shared<PcieConfigurationTestResults>();
  record->device_id = id;
  record->test_type = test_row(TestKind::pcie_configuration).record_type;
  record->detected_generation = generation;
  record->detected_lanes = lanes;
  record->test_parameters = params;
  const bool passed =
      lanes == params.expected_pcie_lanes_number && generation == params.expected_pcie_generation;
  record->pass_fail = passed ? "Pass" : "Fail";
  if (!passed) {
    // Both pairs are printed even if only one differs.
    record->fail_description = fmt::format(
        "expected (left) values do not match actual (right) values. Width: {}:{}, generation: "
        "{}:{}{}",
        params.expected_pcie_lanes_number, lanes, params.expected_pcie_generation, generation,
        pci_speed_note(speed));
  }
  results.push_back(record);
}
