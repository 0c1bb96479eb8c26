/*
 * Declares the check of a PCIe link's generation and lane count, and the record that keeps the
 * detected values beside the parameters they were compared with.
 */
#pragma once

#include <cstdint>

#include "app/config.h"
#include "testers/tester.h"

class PcieConfigurationTestResults : public TestDetails {
 public:
  ~PcieConfigurationTestResults() override = default;

  // 0 also stands for a speed that maps to no generation.
  std::uint8_t detected_generation = 0;
  std::uint8_t detected_lanes = 0;
  PcieConfigParams test_parameters;
};

/// Checks that each module's link trained at the expected PCIe generation and width.
class PcieConfigurationTester : public Tester {
 public:
  PcieConfigurationTester(std::vector<qit::DeviceID> device_ids,
                          qit::TestConfig<PcieConfigParams> parameters,
                          std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;
  void run_single_device(qit::Device device, bool all_devices_supported) override;

 private:
  qit::TestConfig<PcieConfigParams> parameters_;
};
