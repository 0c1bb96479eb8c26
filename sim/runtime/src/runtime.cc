// The runtime's entry points: scanning and opening modules, and loading compiled networks.

#include <unistd.h>

#include <cstdio>

#include <quarvelrt/quarvelrt.h>

#include "sim/model/session.h"
#include "sim/runtime/src/qnf_impl.h"
#include "sim/runtime/src/sim_device.h"

namespace quarvelrt {
namespace {

// The session the process runs in, read anew each time so that a process can move between
// sessions (tests do).
std::optional<quarvelsim::Session> current_session() {
  // No session directory and a session that cannot be opened both come out as nullopt, which
  // scan_pcie and create_pcie report as a driver failure.
  auto dir = quarvelsim::session_dir_from_environment();
  if (!dir) return std::nullopt;
  try {
    return quarvelsim::Session::open(*dir);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The parts are hexadecimal: "0001:00:1f.7" becomes domain 1, bus 0, device 31, function 7. Parts
// that do not parse stay zero.
quarvel_pcie_device_info_t pcie_info(const std::string& location) {
  quarvel_pcie_device_info_t info{};
  std::sscanf(location.c_str(), "%x:%x:%x.%x", &info.domain, &info.bus, &info.device, &info.func);
  return info;
}

bool same_location(const quarvel_pcie_device_info_t& a, const quarvel_pcie_device_info_t& b) {
  return a.domain == b.domain && a.bus == b.bus && a.device == b.device && a.func == b.func;
}

}  // namespace

// A session without modules is a success with an empty list, unlike a missing session. The order
// is that of the platform's device list.
Expected<std::vector<quarvel_pcie_device_info_t>> Device::scan_pcie() {
  auto session = current_session();
  if (!session) return QUARVEL_PCIE_DRIVER_FAIL;
  if (session->platform().scan_fails) return QUARVEL_PCIE_DRIVER_FAIL;
  std::vector<quarvel_pcie_device_info_t> found;
  for (const auto& device : session->platform().devices)
    found.push_back(pcie_info(device.location));
  return found;
}

Expected<std::unique_ptr<Device>> Device::create_pcie(
    const quarvel_pcie_device_info_t& device_info) {
  auto session = current_session();
  if (!session) return QUARVEL_PCIE_DRIVER_FAIL;
  // Locations are compared as numbers, so their spelling does not matter. A module that is listed
  // but refuses to open gives a different status from one that is absent.
  for (const auto& device : session->platform().devices) {
    if (!same_location(pcie_info(device.location), device_info)) continue;
    if (device.faults.open_fails) return QUARVEL_DEVICE_NOT_AVAILABLE;
    // The session is a local here; SimDevice keeps its own copies of the clock and the
    // description.
    return std::unique_ptr<Device>(std::make_unique<quarvelsim::SimDevice>(*session, device));
  }
  return QUARVEL_NOT_FOUND;
}

Expected<Qnf> Qnf::create(const std::string& path) {
  // Checked separately so that a file which cannot be read is told apart from one which can be
  // read but is not a valid network.
  if (::access(path.c_str(), R_OK) != 0) return QUARVEL_OPEN_FILE_FAILURE;
  try {
    return Qnf(std::make_shared<const Impl>(quarvelsim::read_network_file(path)));
  } catch (const std::runtime_error&) {
    return QUARVEL_INVALID_QNF;
  }
}

Expected<NetworkGroupsParamsMap> Qnf::create_configure_params(
    quarvel_stream_interface_t interface) const {
  if (!impl_) return QUARVEL_INVALID_OPERATION;
  if (interface != QUARVEL_STREAM_INTERFACE_PCIE) return QUARVEL_INVALID_ARGUMENT;
  NetworkGroupsParamsMap params;
  for (const auto& group : impl_->network.network_groups) {
    // Indexing creates the entry, so a group without streams still appears in the map.
    ConfigureNetworkParams& group_params = params[group.name];
    for (const auto& input : group.inputs)
      group_params.stream_params_by_name[input.name] = {interface, QUARVEL_H2D_STREAM};
    for (const auto& output : group.outputs)
      group_params.stream_params_by_name[output.name] = {interface, QUARVEL_D2H_STREAM};
  }
  return params;
}

}  // namespace quarvelrt
