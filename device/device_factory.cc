/*
 * Turns a PCIe scan into location records and opens the requested ones, checking the whole
 * selection against a fresh scan before the first module is opened.
 */
#include "device/device_factory.h"

#include <algorithm>
#include <iterator>

#include "app/errors.h"

std::vector<qit::DeviceID> DeviceFactory::scan_devices() {
  auto scanned = quarvelrt::Device::scan_pcie();
  if (!scanned) throw NoDeviceFound("Can't find devices");
  std::vector<qit::DeviceID> found;
  for (const auto& info : *scanned) found.emplace_back(info);
  return found;
}

std::vector<qit::Device> DeviceFactory::get_devices(std::vector<qit::DeviceID>& selected) {
  std::vector<qit::DeviceID> found = scan_devices();
  if (selected.empty()) selected = found;
  if (found.empty()) throw NoDeviceFound();

  // set_intersection needs both ranges sorted; sorting the caller's own vector also fixes the
  // order of opening.
  std::sort(selected.begin(), selected.end());
  std::sort(found.begin(), found.end());
  std::vector<qit::DeviceID> to_open;
  std::set_intersection(selected.begin(), selected.end(), found.begin(), found.end(),
                        std::back_inserter(to_open));
  // Duplicates count as in a multiset: one location selected twice but found once gives 1 match
  // for 2 entries and raises, as an absent location does.
  if (to_open.size() < selected.size()) throw NoDeviceFound();

  std::vector<qit::Device> devices;
  devices.reserve(to_open.size());
  for (const auto& id : to_open) devices.emplace_back(id);
  return devices;
}
