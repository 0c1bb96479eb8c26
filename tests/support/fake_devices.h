#pragma once

// Test support: a runtime device that raises alarms on request, and a device wrapper over it
// with a throttling switch, for tests that must not depend on the simulated platform.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarvelrt/quarvelrt.h>

#include "device/device.h"

namespace qit::testing {

/// Records registrations, refuses the ones it is told to, and raises alarms on request.
class AlarmingRuntimeDevice : public quarvelrt::Device {
 public:
  using Id = quarvelrt::quarvel_notification_id_t;
  using Status = quarvelrt::quarvel_status;

  std::map<Id, Status> refusals;
  std::vector<Id> registered;  // every registration attempt, in order
  std::vector<Id> removed;
  std::string dev_id = "0000:01:00.0";
  std::atomic<bool> answers{true};  // false: the module no longer answers queries

  Status set_notification_callback(const quarvelrt::NotificationCallback& callback, Id id,
                                   void* opaque) override {
    EXPECT_EQ(opaque, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    registered.push_back(id);
    auto refusal = refusals.find(id);
    if (refusal != refusals.end()) return refusal->second;
    callbacks_[id] = callback;
    return quarvelrt::QUARVEL_SUCCESS;
  }
  Status remove_notification_callback(Id id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.push_back(id);
    callbacks_.erase(id);
    return quarvelrt::QUARVEL_SUCCESS;
  }
  bool has_callback(Id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_.count(id) != 0;
  }

  /// Delivers `notification` to the callback registered for its id (or for `through`), as the
  /// runtime's notification thread does. Raises std::out_of_range when there is none.
  void raise(const quarvelrt::quarvel_notification_t& notification,
             std::optional<Id> through = std::nullopt) {
    quarvelrt::NotificationCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callbacks_.at(through.value_or(notification.id));
    }
    callback(*this, notification, nullptr);
  }

  quarvelrt::Expected<std::string> get_dev_id() const override {
    if (!answers) return Status{quarvelrt::QUARVEL_DEVICE_NOT_AVAILABLE};
    return dev_id;
  }

  // Not used by the code under test.
  quarvelrt::Expected<quarvelrt::quarvel_device_identity_t> identify() override {
    return Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED};
  }
  quarvelrt::Expected<quarvelrt::quarvel_extended_device_information_t>
  get_extended_device_information() override {
    return Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED};
  }
  quarvelrt::Expected<quarvelrt::quarvel_chip_temperature_info_t> get_chip_temperature() override {
    return Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED};
  }
  quarvelrt::Expected<float> power_measurement(
      quarvelrt::quarvel_dvm_options_e, quarvelrt::quarvel_power_measurement_types_e) override {
    return quarvelrt::Expected<float>(Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED});
  }
  quarvelrt::Expected<bool> get_throttling_state() override {
    return quarvelrt::Expected<bool>(Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED});
  }
  Status set_throttling_state(bool) override { return quarvelrt::QUARVEL_NOT_IMPLEMENTED; }
  Status test_chip_memories() override { return quarvelrt::QUARVEL_NOT_IMPLEMENTED; }
  quarvelrt::Expected<quarvelrt::quarvel_health_info_t> get_health_information() override {
    return Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED};
  }
  quarvelrt::Expected<quarvelrt::quarvel_stream_interface_t> get_default_streams_interface()
      const override {
    return quarvelrt::Expected<quarvelrt::quarvel_stream_interface_t>(
        Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED});
  }
  quarvelrt::Expected<quarvelrt::ConfiguredNetworkGroupVector> configure(
      quarvelrt::Qnf&, const quarvelrt::NetworkGroupsParamsMap&) override {
    return Status{quarvelrt::QUARVEL_NOT_IMPLEMENTED};
  }

 private:
  std::mutex mutex_;
  std::map<Id, quarvelrt::NotificationCallback> callbacks_;
};

/// A device wrapper over an AlarmingRuntimeDevice with a throttling switch of its own.
class FakeDevice : public IDevice {
 public:
  std::shared_ptr<AlarmingRuntimeDevice> runtime = std::make_shared<AlarmingRuntimeDevice>();
  bool throttling = true;

  /// Raises, as the device wrapper does, once the module no longer answers.
  std::string id() override {
    auto id = runtime->get_dev_id();
    if (!id) throw std::runtime_error("can't read device id");
    return *id;
  }
  std::string name() override { return "fake module"; }
  std::string serial() override { return "0000"; }
  DeviceTemp get_temperature(std::uint8_t) override { return {}; }
  bool get_throttling_state() override { return throttling; }
  float get_power() override { return 0; }
  TestedModule get_device_info() override { return {id(), name(), serial()}; }
  void set_throttling_state(bool on) override { throttling = on; }
  quarvelrt::quarvel_status test_chip_memories() override { return quarvelrt::QUARVEL_SUCCESS; }
  std::shared_ptr<quarvelrt::Device> get() override { return runtime; }
  std::string get_device_arch() override { return "QV100"; }
  float get_pci_value(PciValue) override { return 0; }
  bool is_INA_supported() override { return true; }
};

}  // namespace qit::testing
