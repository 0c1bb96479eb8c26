#include "sim/runtime/src/notifier.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/model/physics.h"

namespace quarvelsim {

using namespace quarvelrt;

Notifier::Notifier(Device& device, DeviceStore store, const VirtualClock& clock)
    : device_(device),
      store_(std::move(store)),
      // A quarter of a virtual second, within what a thread can usefully wait.
      poll_period_(std::clamp(clock.real_seconds(0.25), 0.002, 0.1)) {}

Notifier::~Notifier() {
  std::unique_lock lock(mutex_);
  registrations_.clear();
  stopping_ = true;
  wake_.notify_all();
  if (!thread_.joinable()) return;
  if (on_own_thread()) {
    thread_.detach();  // destroyed from its own callback: it must not join itself
    return;
  }
  std::thread thread = std::move(thread_);
  lock.unlock();
  thread.join();
}

void Notifier::add(const NotificationCallback& callback, quarvel_notification_id_t id,
                   void* opaque) {
  // Alarms raised before the registration are not delivered.
  std::uint64_t last_seq = 0;
  try {
    last_seq = store_.update().next_seq - 1;
  } catch (const std::runtime_error&) {
    // The session is gone: nothing will be delivered anyway.
  }
  std::thread finished;
  std::unique_lock lock(mutex_);
  registrations_[id] = Registration{callback, opaque};
  if (thread_.joinable() && on_own_thread()) {
    stopping_ = false;  // re-registered from a callback that had removed the last one
    return;
  }
  if (thread_.joinable() && !stopping_) return;
  if (thread_.joinable()) finished = std::move(thread_);  // stopped from its own callback
  lock.unlock();
  if (finished.joinable()) finished.join();
  lock.lock();
  if (thread_.joinable()) return;  // another thread started it meanwhile
  stopping_ = false;
  delivered_seq_ = last_seq;
  thread_ = std::thread(&Notifier::run, this);
}

bool Notifier::remove(quarvel_notification_id_t id) {
  std::unique_lock<std::mutex> delivery(delivery_mutex_, std::defer_lock);
  std::unique_lock lock(mutex_);
  const bool own_thread = thread_.joinable() && on_own_thread();
  if (!own_thread) {
    lock.unlock();
    delivery.lock();
    lock.lock();
  }
  if (registrations_.erase(id) == 0) return false;
  if (!registrations_.empty() || !thread_.joinable()) return true;
  stopping_ = true;
  wake_.notify_all();
  if (own_thread) return true;  // the thread ends after this callback; joined later
  std::thread thread = std::move(thread_);
  lock.unlock();
  delivery.unlock();
  thread.join();
  return true;
}

void Notifier::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, poll_period_, [this] { return stopping_; })) return;
    }
    DeviceState state;
    try {
      state = store_.update();
    } catch (const std::runtime_error&) {
      continue;  // the session is gone; wait to be stopped
    }
    for (const Event& event : state.events) {
      if (event.seq <= delivered_seq_) continue;
      delivered_seq_ = event.seq;
      deliver(event);
    }
  }
}

void Notifier::deliver(const Event& event) {
  std::lock_guard delivery(delivery_mutex_);
  Registration registration;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto it = registrations_.find(static_cast<quarvel_notification_id_t>(event.id));
    if (it == registrations_.end()) return;
    registration = it->second;
  }
  quarvel_notification_t notification{};
  notification.id = static_cast<quarvel_notification_id_t>(event.id);
  notification.sequence = static_cast<std::uint32_t>(event.seq);
  std::memset(&notification.body, 0, sizeof notification.body);
  if (event.id == TEMPERATURE_ALARM) {
    auto& body = notification.body.temperature_alarm_notification;
    body.temperature_zone = event.zone;
    body.ts0_temperature = event.ts0;
    body.ts1_temperature = event.ts1;
  }
  registration.callback(device_, notification, registration.opaque);
}

}  // namespace quarvelsim
