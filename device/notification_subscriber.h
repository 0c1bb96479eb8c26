#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include <quarvelrt/quarvelrt.h>

#include "device/device.h"

namespace qit {

class AlarmFanOut;

/// Readings of one device shared by a test and its inference runner, which appends one when
/// a red temperature alarm arrives. Every read or append holds `mutex`.
struct DeviceTempList {
  std::mutex mutex;
  std::vector<DeviceTemp> readings;
};

/// Receives a device's alarm: the raising device's ID text, the alarm, its 20-byte body and
/// the temperature list the subscriber was given (may be empty).
using AlarmCallback =
    std::function<void(const std::string& device_id, quarvelrt::quarvel_notification_id_t id,
                       quarvelrt::quarvel_notification_message_parameters_t body,
                       std::shared_ptr<DeviceTempList> temperatures)>;

/// Registers for a device's over-current and temperature alarms on behalf of one inference
/// runner and forwards each alarm to the runner's callback, on the runtime's notification
/// thread. Unsubscribes on destruction. Several subscribers on one module each get every
/// alarm; unsubscribing removes only the subscriber's own registration and returns only when
/// no delivery to it is under way (unless called from that delivery).
class NotificationSubscriber {
 public:
  NotificationSubscriber(std::shared_ptr<quarvelrt::Device> runtime_device, AlarmCallback callback,
                         std::shared_ptr<DeviceTempList> temperatures);
  ~NotificationSubscriber();
  NotificationSubscriber(const NotificationSubscriber&) = delete;
  NotificationSubscriber& operator=(const NotificationSubscriber&) = delete;

  /// 1 when every alarm is registered (also when it already was); 0 after logging the first
  /// registration the runtime refused, without trying the rest.
  int subscribe();
  /// Removes every registration; the runtime's answers are not looked at.
  void unsubscribe();

 private:
  void forward(quarvelrt::Device& device, const quarvelrt::quarvel_notification_t& notification);

  std::shared_ptr<quarvelrt::Device> runtime_device_;
  AlarmCallback callback_;
  const std::vector<quarvelrt::quarvel_notification_id_t> notification_ids_;
  int subscribed_ = 0;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<DeviceTempList> temperatures_;
  std::shared_ptr<AlarmFanOut> fan_out_;
};

}  // namespace qit
