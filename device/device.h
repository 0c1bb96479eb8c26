#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include <quarvelrt/quarvelrt.h>

#include "device/device_id.h"
#include "reports/result.h"

namespace qit {

/// One reading of a module: two die sensors and their average (C), power (W), current (A).
struct DeviceTemp {
  float power = 0;
  float ts0 = 0;
  float ts1 = 0;
  float average = 0;
  float current = 0;
  std::string device_id;
  bool has_power = false;  // false for a reading that carries temperatures only

  /// The reading as one console line, numbers with two decimals.
  std::string str() const;
};

}  // namespace qit

/// The link values the kernel publishes for a PCI device.
enum class PciValue {
  max_link_speed = 0,
  max_link_width = 1,
  current_link_speed = 2,
  current_link_width = 3
};

/// File name of each PciValue in the device's folder of the PCI tree.
inline const std::map<PciValue, std::string> PciValueFiles = {
    {PciValue::max_link_speed, "max_link_speed"},
    {PciValue::max_link_width, "max_link_width"},
    {PciValue::current_link_speed, "current_link_speed"},
    {PciValue::current_link_width, "current_link_width"},
};

/// Link speed in GT/s to PCIe generation.
inline const std::map<float, float> PciSpeedToPciGen = {{2.5f, 1.0f}, {5.0f, 2.0f}, {8.0f, 3.0f}};

/// The PCIe generation of a link speed in GT/s; 0 for a speed not in PciSpeedToPciGen.
std::uint8_t pci_generation_of_speed(float speed);

/// What follows a generation taken from `speed` wherever it is shown: nothing for a speed in
/// PciSpeedToPciGen, else the speed read, " (16.0 GT/s, not in the table)", so that the
/// generation 0 of a link faster than the table never reads as a dead link.
std::string pci_speed_note(float speed);

/// "Gen 3" for a speed in PciSpeedToPciGen, "Gen 0 (16.0 GT/s, not in the table)" for others.
std::string pci_generation_text(float speed);

namespace qit {

/// An opened module, as the inference runners see it.
class IDevice {
 public:
  virtual ~IDevice() = default;
  /// The runtime's location text (0000:01:00.0), asked anew on every call.
  virtual std::string id() = 0;
  virtual std::string name() = 0;
  virtual std::string serial() = 0;
  /// Averages `samples` sensor readings one second apart, then measures the power.
  /// Raises TemperatureReadFailed or PowerReadFailed.
  virtual DeviceTemp get_temperature(std::uint8_t samples) = 0;
  virtual bool get_throttling_state() = 0;
  /// Watts. Raises PowerReadFailed.
  virtual float get_power() = 0;
  virtual TestedModule get_device_info() = 0;
  virtual void set_throttling_state(bool on) = 0;
  virtual quarvelrt::quarvel_status test_chip_memories() = 0;
  /// The open runtime device, shared by all copies of this wrapper.
  virtual std::shared_ptr<quarvelrt::Device> get() = 0;
  virtual std::string get_device_arch() = 0;
  /// The number in the value's file of the PCI tree. Raises std::runtime_error.
  virtual float get_pci_value(PciValue value) = 0;
  virtual bool is_INA_supported() = 0;
};

/// The program's handle on one opened module; copies share the runtime device.
class Device : public IDevice {
 public:
  /// Opens the module at `location`. Raises CantCreateDevice.
  explicit Device(DeviceID location);

  std::string id() override;
  std::string name() override { return name_; }
  std::string serial() override { return serial_; }
  DeviceTemp get_temperature(std::uint8_t samples) override;
  bool get_throttling_state() override;
  float get_power() override;
  TestedModule get_device_info() override;
  void set_throttling_state(bool on) override;
  quarvelrt::quarvel_status test_chip_memories() override;
  std::shared_ptr<quarvelrt::Device> get() override { return runtime_device_; }
  std::string get_device_arch() override { return arch_; }
  float get_pci_value(PciValue value) override;
  bool is_INA_supported() override;

  const DeviceID& location() const { return location_; }

 private:
  DeviceID location_;
  std::shared_ptr<spdlog::logger> logger_;
  std::string name_;
  std::string serial_;
  std::map<quarvelrt::quarvel_device_architecture_e, std::string> arch_names_;
  std::string arch_;
  std::shared_ptr<quarvelrt::Device> runtime_device_;
};

}  // namespace qit
