#include "device/notification_subscriber.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "app/logger.h"

namespace qit {

/// One runtime registration per alarm of a runtime device, shared by every subscriber on it:
/// the runtime keeps one callback per alarm, and a second subscriber must not replace the
/// first one's. Removing a subscriber waits for a delivery to it in progress by itself,
/// without relying on the runtime to do so.
class AlarmFanOut : public std::enable_shared_from_this<AlarmFanOut> {
 public:
  using Receiver =
      std::function<void(quarvelrt::Device&, const quarvelrt::quarvel_notification_t&)>;

  /// The fan-out of `device`, made on first use.
  static std::shared_ptr<AlarmFanOut> of(const std::shared_ptr<quarvelrt::Device>& device);

  explicit AlarmFanOut(std::shared_ptr<quarvelrt::Device> device) : device_(std::move(device)) {}
  ~AlarmFanOut();

  /// Adds `owner`'s receiver of alarm `id`; the runtime's status of the registration when it
  /// was the first receiver of that alarm.
  quarvelrt::quarvel_status add(const void* owner, quarvelrt::quarvel_notification_id_t id,
                                Receiver receiver);
  /// Removes `owner`'s receiver of alarm `id`; returns when no delivery to it is under way on
  /// another thread.
  void remove(const void* owner, quarvelrt::quarvel_notification_id_t id);

 private:
  struct Listener {
    const void* owner;
    Receiver receiver;
  };
  using Registry = std::map<quarvelrt::Device*, std::weak_ptr<AlarmFanOut>>;
  static Registry& registry(std::unique_lock<std::mutex>& lock);

  // Hands what arrived through the registration of alarm `id` to that alarm's receivers.
  void deliver(quarvelrt::quarvel_notification_id_t id, quarvelrt::Device& device,
               const quarvelrt::quarvel_notification_t& notification);

  const std::shared_ptr<quarvelrt::Device> device_;
  std::mutex registration_mutex_;  // serialises add and remove across their runtime calls
  std::mutex mutex_;               // guards everything below
  std::condition_variable idle_;
  std::map<quarvelrt::quarvel_notification_id_t, std::vector<Listener>> listeners_;
  std::vector<std::pair<const void*, std::thread::id>> delivering_;
};

AlarmFanOut::Registry& AlarmFanOut::registry(std::unique_lock<std::mutex>& lock) {
  // Never destroyed: runners may outlive static destruction on other threads.
  static auto* mutex = new std::mutex();
  static auto* fan_outs = new Registry();
  lock = std::unique_lock<std::mutex>(*mutex);
  return *fan_outs;
}

std::shared_ptr<AlarmFanOut> AlarmFanOut::of(const std::shared_ptr<quarvelrt::Device>& device) {
  std::unique_lock<std::mutex> lock;
  Registry& fan_outs = registry(lock);
  std::weak_ptr<AlarmFanOut>& slot = fan_outs[device.get()];
  std::shared_ptr<AlarmFanOut> fan_out = slot.lock();
  if (!fan_out) {
    fan_out = std::make_shared<AlarmFanOut>(device);
    slot = fan_out;
  }
  return fan_out;
}

AlarmFanOut::~AlarmFanOut() {
  std::unique_lock<std::mutex> lock;
  Registry& fan_outs = registry(lock);
  auto slot = fan_outs.find(device_.get());
  if (slot != fan_outs.end() && slot->second.expired()) fan_outs.erase(slot);
}

quarvelrt::quarvel_status AlarmFanOut::add(const void* owner,
                                           quarvelrt::quarvel_notification_id_t id,
                                           Receiver receiver) {
  std::lock_guard<std::mutex> registration(registration_mutex_);
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = listeners_[id].empty();
  }
  if (first) {
    // A delivery may still be under way after the runtime forgot the callback: it only reaches
    // a fan-out that is still alive.
    std::weak_ptr<AlarmFanOut> self = weak_from_this();
    auto status = device_->set_notification_callback(
        [self, id](quarvelrt::Device& device, const quarvelrt::quarvel_notification_t& notification,
                   void*) {
          if (auto fan_out = self.lock()) fan_out->deliver(id, device, notification);
        },
        id, nullptr);
    if (status != quarvelrt::QUARVEL_SUCCESS) return status;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[id].push_back(Listener{owner, std::move(receiver)});
  return quarvelrt::QUARVEL_SUCCESS;
}

void AlarmFanOut::remove(const void* owner, quarvelrt::quarvel_notification_id_t id) {
  std::lock_guard<std::mutex> registration(registration_mutex_);
  bool last;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto& listeners = listeners_[id];
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [&](const Listener& l) { return l.owner == owner; }),
                    listeners.end());
    last = listeners.empty();
    const auto self = std::this_thread::get_id();
    idle_.wait(lock, [&] {
      return std::none_of(delivering_.begin(), delivering_.end(), [&](const auto& delivery) {
        return delivery.first == owner && delivery.second != self;
      });
    });
  }
  if (last) device_->remove_notification_callback(id);
}

void AlarmFanOut::deliver(quarvelrt::quarvel_notification_id_t id, quarvelrt::Device& device,
                          const quarvelrt::quarvel_notification_t& notification) {
  const auto self = std::this_thread::get_id();
  std::vector<Listener> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets = listeners_[id];
    for (const auto& target : targets) delivering_.emplace_back(target.owner, self);
  }
  for (const auto& target : targets) {
    struct Done {
      AlarmFanOut& fan_out;
      const void* owner;
      std::thread::id thread;
      ~Done() {
        std::lock_guard<std::mutex> lock(fan_out.mutex_);
        fan_out.delivering_.erase(std::find(fan_out.delivering_.begin(), fan_out.delivering_.end(),
                                            std::make_pair(owner, thread)));
        fan_out.idle_.notify_all();
      }
    } done{*this, target.owner, self};
    target.receiver(device, notification);
  }
}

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
  if (!fan_out_) fan_out_ = AlarmFanOut::of(runtime_device_);
  for (std::size_t i = 0; i < notification_ids_.size(); ++i) {
    const auto id = notification_ids_[i];
    auto status = fan_out_->add(
        this, id,
        [this](quarvelrt::Device& device, const quarvelrt::quarvel_notification_t& notification) {
          forward(device, notification);
        });
    if (status != quarvelrt::QUARVEL_SUCCESS) {
      logger_->error("Failed subscribing to event type {} with error {}", static_cast<unsigned>(id),
                     status);
      // The registrations made so far call back into this object: don't leave them behind it.
      for (std::size_t done = 0; done < i; ++done) fan_out_->remove(this, notification_ids_[done]);
      return 0;
    }
  }
  subscribed_ = 1;
  return 1;
}

void NotificationSubscriber::unsubscribe() {
  if (fan_out_) {
    for (auto id : notification_ids_) fan_out_->remove(this, id);
  }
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
