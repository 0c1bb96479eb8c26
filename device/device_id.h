#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <quarvelrt/quarvelrt.h>

/// Location texts the configuration accepts: DDDD:BB:DD.F, BB:DD.F, DDDD:DD.F or DD.F.
inline const std::string PCI_ID_PATTERN =
    "^([0-9a-fA-F]{4}:)?([0-9a-fA-F]{2}:)?([0-9a-fA-F]{2})\\.([0-9a-fA-F])$|^([0-9a-fA-F]{2}:)?([0-"
    "9a-fA-F]{2})\\.([0-9a-fA-F])$";

namespace qit {

/// A module's PCIe location.
struct DeviceID {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;

  DeviceID() = default;
  explicit DeviceID(const quarvelrt::quarvel_pcie_device_info_t& info);
  /// Parses a location text; fields that cannot be read are 0 (nothing is rejected here).
  explicit DeviceID(const std::string& text);

  /// The runtime's form of the location: 0000:01:00.0.
  std::string str() const;

  friend bool operator==(const DeviceID&, const DeviceID&) = default;
  friend auto operator<=>(const DeviceID&, const DeviceID&) = default;
};

}  // namespace qit
