#pragma once

#include <string>

namespace qit {

/// The directory under which the kernel publishes one folder per PCI device, with a trailing
/// slash ("/sys/bus/pci/devices/" on real hardware). A link-time choice of the platform.
std::string pci_devices_root();

}  // namespace qit
