#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <quarvelrt/quarvelrt.h>

#include "sim/model/device_store.h"
#include "sim/model/virtual_clock.h"

namespace quarvelsim {

struct Event;

/// Delivers one module's alarms to the callbacks registered on one opened device. Its thread
/// runs while any callback is registered: it keeps the module's physics up to date and hands
/// every alarm raised since the registration to the callback of its id.
class Notifier {
 public:
  Notifier(quarvelrt::Device& device, DeviceStore store, const VirtualClock& clock);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Registers (or replaces) the callback for `id`; starts the thread on the first one.
  void add(const quarvelrt::NotificationCallback& callback, quarvelrt::quarvel_notification_id_t id,
           void* opaque);
  /// Removes the callback for `id`; a delivery to it in progress on another thread finishes
  /// first. Stops and joins the thread with the last one. Returns false when none was set.
  bool remove(quarvelrt::quarvel_notification_id_t id);

 private:
  struct Registration {
    quarvelrt::NotificationCallback callback;
    void* opaque = nullptr;
  };

  void run();
  void deliver(const Event& event);
  bool on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  quarvelrt::Device& device_;
  DeviceStore store_;
  std::chrono::duration<double> poll_period_;

  std::mutex delivery_mutex_;  // held while a callback runs; taken before mutex_
  std::mutex mutex_;           // guards everything below
  std::condition_variable wake_;
  std::map<quarvelrt::quarvel_notification_id_t, Registration> registrations_;
  std::thread thread_;
  bool stopping_ = false;
  std::uint64_t delivered_seq_ = 0;  // written before the thread starts, then by it alone
};

}  // namespace quarvelsim
