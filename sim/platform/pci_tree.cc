// The tool's PCI tree on the simulated platform: the session's tree when the process runs in a
// session, the kernel's otherwise.

#include "device/pci_tree.h"

#include "sim/model/session.h"

namespace qit {

std::string pci_devices_root() {
  auto dir = quarvelsim::session_dir_from_environment();
  if (!dir) return "/sys/bus/pci/devices/";
  return (*dir / "pci" / "devices").string() + "/";
}

}  // namespace qit
