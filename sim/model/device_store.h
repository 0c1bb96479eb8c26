#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sim/model/description.h"
#include "sim/model/device_state.h"
#include "sim/model/virtual_clock.h"

namespace quarvelsim {

class Session;

/// One module's state file, shared by every process of a session and guarded by a file lock.
/// Each access first brings the physics up to the current virtual time.
class DeviceStore {
 public:
  DeviceStore(const Session& session, const DeviceDescription& device);

  /// Under the lock: drops a load whose process has gone, advances the physics to now, applies
  /// `change` (given the state and the virtual time) and stores the result, which it returns.
  /// A module with link faults also gets its PCI tree's counters and link brought up to now.
  /// Raises std::runtime_error when the state cannot be read or written (the session is gone).
  DeviceState update(const std::function<void(DeviceState&, double now)>& change = nullptr) const;

  /// The stored state without advancing it, its load dropped if the process has gone; takes
  /// only a shared lock and writes nothing. Raises std::runtime_error like update.
  DeviceState read() const;

  const DeviceDescription& device() const { return device_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path pci_dir_;
  std::optional<std::string> port_;  // the port above the module
  bool owns_port_ = false;           // whether the module writes the port's files
  DeviceDescription device_;
  VirtualClock clock_;
};

}  // namespace quarvelsim
