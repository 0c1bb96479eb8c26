/*
 * Supplies the real sysfs path; a program links one definition of this function.
 */
#include "device/pci_tree.h"

namespace qit {

std::string pci_devices_root() {
  return "/sys/bus/pci/devices/";
}

}  // namespace qit
