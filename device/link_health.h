#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qit {

/// The kernel's Advanced Error Reporting totals of one PCI function; each one absent when the
/// kernel does not publish it (no AER support, a kernel built without it, no permission).
struct AerCounts {
  std::optional<std::uint64_t> correctable;
  std::optional<std::uint64_t> nonfatal;
  std::optional<std::uint64_t> fatal;

  /// Whether any of the three totals could be read.
  bool any() const { return correctable || nonfatal || fatal; }
};

/// The trained link of a function as the kernel reports it.
struct LinkState {
  std::optional<std::string> speed_text;  // "8.0 GT/s PCIe" or, on older kernels, "8 GT/s"
  std::optional<double> speed_gts;        // 8.0; absent for "Unknown" or a missing file
  std::optional<unsigned> width;          // lanes
};

/// The PCIe port directly above a module in the device hierarchy.
struct PortHealth {
  std::string location;  // "0000:00:01.0"
  AerCounts counts;      // aer_dev_* of the port's own function
  AerCounts root_port;   // aer_rootport_total_err_*: present on root ports only
};

/// What the kernel says of a module's link: its own error counters and link, and those of the
/// port above it when that port is a PCI function.
struct LinkHealth {
  AerCounts counts;
  LinkState link;
  std::optional<PortHealth> port;  // absent when the module sits directly on a host bridge
};

/// Reads the link health of the module at `location` under `devices_root` (a folder like
/// /sys/bus/pci/devices holding one entry per function, each usually a link into the device
/// hierarchy). Never raises: what cannot be read is absent.
LinkHealth read_link_health(const std::filesystem::path& devices_root, const std::string& location);

/// The same under the platform's PCI tree (pci_devices_root()).
LinkHealth read_link_health(const std::string& location);

/// The GT/s of a kernel speed text ("8.0 GT/s PCIe", "8 GT/s"), or nullopt.
std::optional<double> link_speed_gts(const std::string& text);

}  // namespace qit
