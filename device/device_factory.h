#pragma once

#include <vector>

#include "device/device.h"
#include "device/device_id.h"

/// Finds the modules on the bus and opens the selected ones.
class IDeviceFactory {
 public:
  virtual ~IDeviceFactory() = default;
  /// Every module on the bus, in scan order. Raises NoDeviceFound when the scan fails.
  virtual std::vector<qit::DeviceID> scan_devices() = 0;
  /// Opens the `selected` modules in ascending order; an empty selection means all found.
  /// Leaves `selected` sorted. Raises NoDeviceFound or CantCreateDevice.
  virtual std::vector<qit::Device> get_devices(std::vector<qit::DeviceID>& selected) = 0;
};

class DeviceFactory : public IDeviceFactory {
 public:
  std::vector<qit::DeviceID> scan_devices() override;
  std::vector<qit::Device> get_devices(std::vector<qit::DeviceID>& selected) override;
};
