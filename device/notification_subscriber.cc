#include "device/notification_subscriber.h"

#include "app/logger.h"

namespace qit {

NotificationSubscriber::NotificationSubscriber(std::shared_ptr<quarvelrt::Device> runtime_device,
                                               AlarmCallback callback,
                                               std::shared_ptr<DeviceTempList> temperatures)
    : runtime_device_(std::move(runtime_device)),
      callback_(std::move(callback)),
      notification_ids_{quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM,
                        quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM},
      logger_(get_logger()),
      temperatures_(std::move(temperatures)) {}

NotificationSubscriber::~NotificationSubscriber() {
  if (subscribed_ == 1) unsubscribe();
}

int NotificationSubscriber::subscribe() {
  if (subscribed_ == 1) return 1;
  for (std::size_t i = 0; i < notification_ids_.size(); ++i) {
    const auto id = notification_ids_[i];
    auto status = runtime_device_->set_notification_callback(
        [this](quarvelrt::Device& device, const quarvelrt::quarvel_notification_t& notification,
               void*) { forward(device, notification); },
        id, nullptr);
    if (status != quarvelrt::QUARVEL_SUCCESS) {
      logger_->error("Failed subscribing to event type {} with error {}", static_cast<unsigned>(id),
                     status);
      // The registrations made so far call back into this object: don't leave them behind it.
      for (std::size_t done = 0; done < i; ++done) {
        runtime_device_->remove_notification_callback(notification_ids_[done]);
      }
      return 0;
    }
  }
  subscribed_ = 1;
  return 1;
}

void NotificationSubscriber::unsubscribe() {
  for (auto id : notification_ids_) runtime_device_->remove_notification_callback(id);
  subscribed_ = 0;
}

void NotificationSubscriber::forward(quarvelrt::Device& device,
                                     const quarvelrt::quarvel_notification_t& notification) {
  std::shared_ptr<DeviceTempList> temperatures = temperatures_;
  // Asked of the raising device every time: the text names the device that raised the alarm.
  auto device_id = device.get_dev_id();
  if (!device_id) {
    logger_->error("can't read the ID of a device raising alarm {}, status {}",
                   static_cast<unsigned>(notification.id), device_id.status());
  }
  callback_(device_id ? *device_id : std::string(), notification.id, notification.body,
            std::move(temperatures));
}

}  // namespace qit
