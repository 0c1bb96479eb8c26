#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sim/model/description.h"
#include "sim/model/link_health.h"

namespace quarvelsim {

// The session's PCI tree is laid out as the kernel lays out sysfs: every function has its folder
// in a device hierarchy (pci/hierarchy/pci<domain>:00/<port>/<module>), and pci/devices holds a
// relative link to each, as /sys/bus/pci/devices links into /sys/devices. A module sits below a
// root port of its own bus; a module on bus 0 sits on the host bridge, without a port.

/// The location of the root port above the module at `location` in `platform`, or nullopt when
/// the module sits on the host bridge (bus 0, or a port location another module holds).
std::optional<std::string> port_location(const PlatformDescription& platform,
                                         const std::string& location);

/// Whether the module at `location` writes its port's files: the first module on each bus.
bool owns_port(const PlatformDescription& platform, const std::string& location);

/// Lays out the PCI tree of every module of `platform` under `pci_dir`, with healthy counters.
/// Raises std::runtime_error.
void write_pci_tree(const std::filesystem::path& pci_dir, const PlatformDescription& platform);

/// Rewrites the counter and link files of `device` (and of its port when `with_port`) where
/// they differ from `figures`. Each file is replaced whole, so a reader never sees half of it;
/// a file that is not there (a test took it away) stays away. Raises std::runtime_error.
void write_link_files(const std::filesystem::path& pci_dir, const DeviceDescription& device,
                      const std::optional<std::string>& port, bool with_port,
                      const LinkFigures& figures);

}  // namespace quarvelsim
