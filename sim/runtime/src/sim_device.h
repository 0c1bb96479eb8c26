/*
 * Declares the device that the runtime hands out for an opened simulated module. It joins a fixed
 * description, taken when the module was opened, with a store for the state that changes and a
 * notifier that delivers alarms. The store's state belongs to the session, so several of these
 * objects can stand for the same module and see each other's changes.
 */
#pragma once

#include <quarvelrt/quarvelrt.h>

#include "sim/model/description.h"
#include "sim/model/device_store.h"
#include "sim/model/session.h"
#include "sim/runtime/src/notifier.h"

namespace quarvelsim {

/// An opened simulated module of one session.
class SimDevice : public quarvelrt::Device {
 public:
  // Session and description are needed only during this call as far as the clock and description
  // members go, since both are copies.
  SimDevice(const Session& session, const DeviceDescription& description);

  quarvelrt::Expected<quarvelrt::quarvel_device_identity_t> identify() override;
  quarvelrt::Expected<std::string> get_dev_id() const override;
  quarvelrt::Expected<quarvelrt::quarvel_extended_device_information_t>
  get_extended_device_information() override;
  quarvelrt::Expected<quarvelrt::quarvel_chip_temperature_info_t> get_chip_temperature() override;
  quarvelrt::Expected<float> power_measurement(
      quarvelrt::quarvel_dvm_options_e dvm,
      quarvelrt::quarvel_power_measurement_types_e type) override;
  quarvelrt::Expected<bool> get_throttling_state() override;
  // Lasts beyond this object, as the setting is kept in the session.
  quarvelrt::quarvel_status set_throttling_state(bool should_activate) override;
  quarvelrt::quarvel_status test_chip_memories() override;
  quarvelrt::Expected<quarvelrt::quarvel_health_info_t> get_health_information() override;
  quarvelrt::quarvel_status set_notification_callback(
      const quarvelrt::NotificationCallback& callback,
      quarvelrt::quarvel_notification_id_t notification_id, void* opaque) override;
  quarvelrt::quarvel_status remove_notification_callback(
      quarvelrt::quarvel_notification_id_t notification_id) override;
  quarvelrt::Expected<quarvelrt::quarvel_stream_interface_t> get_default_streams_interface()
      const override;
  quarvelrt::Expected<quarvelrt::ConfiguredNetworkGroupVector> configure(
      quarvelrt::Qnf& qnf, const quarvelrt::NetworkGroupsParamsMap& configure_params) override;

 private:
  /// The module's state brought up to now, or nullopt when the session has gone.
  std::optional<DeviceState> current_state(
      const std::function<void(DeviceState&, double)>& change = nullptr);

  // Decides when timed faults begin, counted in the session's elapsed time.
  const VirtualClock clock_;
  // Never changes after construction, so it can be read without a lock.
  const DeviceDescription description_;
  // Const although set_throttling_state changes the module: the change goes to the session's
  // state, not to this member.
  const DeviceStore store_;
  Notifier notifier_;  // last: its thread stops before the rest goes
};

}  // namespace quarvelsim
