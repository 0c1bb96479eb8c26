/*
 * Checks that a simulated module's alarms reach the callbacks registered through the public
 * runtime API. A test opens a session and a device, registers an Inbox as the callback, then
 * writes a load into the session's store, the way another tool would, and waits for what the
 * device delivers. Callbacks run on a delivery thread, so the Inbox guards what it collects with a
 * mutex. Waiting is bounded in real time, while sleep_for and now count in the session's own time.
 * Registration has to come before the load, because an alarm raised earlier is not delivered.
 */
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <quarvelrt/quarvelrt.h>

#include <gtest/gtest.h>

#include "sim/model/device_store.h"
#include "sim/model/process.h"
#include "sim/model/session.h"
#include "sim/testing/scoped_session.h"

namespace quarvelsim {
namespace {

using namespace quarvelrt;
using testing::ScopedSession;

// Collects the notifications one device delivers, for the test thread to wait on.
class Inbox {
 public:
  // The returned function holds a bare pointer to this Inbox, so the registration has to be over
  // before the Inbox is destroyed.
  NotificationCallback callback() {
    return [this](Device& device, const quarvel_notification_t& notification, void*) {
      std::lock_guard lock(mutex_);
      received_.push_back(notification);
      // Pushed under the same lock as the notification, so entry i of both vectors belongs to the
      // same delivery.
      locations_.push_back(*device.get_dev_id());
      arrived_.notify_all();
    };
  }

  // Waits (at most a few real seconds) until `count` notifications arrived.
  std::vector<quarvel_notification_t> wait_for(std::size_t count) {
    // The predicate is checked before the first wait, so notifications that came earlier count as
    // well. On a timeout the copy is simply shorter than asked for, and it can also be longer,
    // which is why callers compare the size themselves.
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
    return received_;
  }

  // Takes a copy without waiting; the tests use it after a sleep to show that nothing, or nothing
  // more, has come.
  std::vector<quarvel_notification_t> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::vector<std::string> locations() {
    std::lock_guard lock(mutex_);
    return locations_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<quarvel_notification_t> received_;
  std::vector<std::string> locations_;
};

// Reads the four parts as hexadecimal: "0000:01:00.0" gives domain 0, bus 1, device 0, function 0.
// The result is released without a look at its status, so this is for locations the session lists.
std::unique_ptr<Device> open(const std::string& location) {
  quarvel_pcie_device_info_t info{};
  std::sscanf(location.c_str(), "%x:%x:%x.%x", &info.domain, &info.bus, &info.device, &info.func);
  return Device::create_pcie(info).release();
}

// Puts a network on the module as the inference tool does, on behalf of this test process.
void load(const ScopedSession& scoped, const std::string& location, const std::string& network,
          double power_w) {
  // Goes through the session's directory and not through an open Device, so it works whether or
  // not the test has the module open. The location must exist in the session, since the result of
  // find is dereferenced.
  const Session session = Session::open(scoped.dir());
  const DeviceStore store(session, *session.platform().find(location));
  // Replaces a load that is already there. The entry carries this process's pid and start time,
  // which exist for as long as the test runs.
  store.update([&](DeviceState& state, double now) {
    state.load =
        Load{network, "hw_only", power_w, ::getpid(), *live_process_start(::getpid()), now};
  });
}

// Takes the load off, so that a later load() makes the current rise through its limit again.
void unload(const ScopedSession& scoped, const std::string& location) {
  const Session session = Session::open(scoped.dir());
  DeviceStore(session, *session.platform().find(location)).update([](DeviceState& state, double) {
    state.load.reset();
  });
}

// The offset is in bytes. Copying instead of casting the pointer keeps the read valid whatever the
// alignment of the raw body.
float body_float(const quarvel_notification_t& notification, std::size_t offset) {
  float value;
  std::memcpy(&value, notification.body.raw + offset, sizeof value);
  return value;
}

// The zone is the first four bytes of the body.
std::uint32_t body_zone(const quarvel_notification_t& notification) {
  std::uint32_t zone;
  std::memcpy(&zone, notification.body.raw, sizeof zone);
  return zone;
}

// Both thresholds lie below the temperature that the 6 W load settles at, so one warm-up crosses
// orange and then red.
constexpr char HOT_MODULE[] =
    R"({"devices": [{"location": "0000:01:00.0", "orange_c": 55, "red_c": 60}]})";
// Cool enough never to throttle, which would bring the current back under the limit.
constexpr char WEAK_SUPPLY[] =
    R"({"devices": [{"location": "0000:01:00.0", "overcurrent_a": 2.0}]})";

TEST(NotifierTest, HeatingModuleRaisesOrangeThenRedOnce) {
  ScopedSession session(HOT_MODULE, 1000);
  auto device = open("0000:01:00.0");
  // With throttling on, the module could cut its own power on the way up and change the heating
  // this test relies on.
  device->set_throttling_state(false);
  Inbox inbox;
  ASSERT_EQ(device->set_notification_callback(inbox.callback(),
                                              QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM, nullptr),
            QUARVEL_SUCCESS);
  load(session, "0000:01:00.0", "57.qnf", 6);  // settles near 67 C
  const auto received = inbox.wait_for(2);
  // Stops the test here on a timeout, before the elements are indexed.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].id, QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM);
  EXPECT_EQ(body_zone(received[0]), QUARVEL_TEMPERATURE_ZONE_ORANGE);
  // The reading belongs to the moment of the crossing: it is within half a degree of 55, although
  // the module goes on to heat towards 67.
  EXPECT_NEAR(body_float(received[0], 8), 55, 0.5);
  EXPECT_EQ(body_zone(received[1]), QUARVEL_TEMPERATURE_ZONE_RED);
  EXPECT_NEAR(body_float(received[1], 8), 60, 0.5);
  EXPECT_NEAR(body_float(received[1], 12), 60, 0.5);
  // The body holds two temperatures, at bytes 8 and 12. Both are near 60 here, and the first is
  // the lower one.
  EXPECT_LT(body_float(received[1], 8), body_float(received[1], 12));
  EXPECT_EQ(inbox.locations(), (std::vector<std::string>{"0000:01:00.0", "0000:01:00.0"}));
  session.sleep_for(300);  // settled far above both: nothing more
  EXPECT_EQ(inbox.received().size(), 2u);
  // The inbox is declared after the device and so is destroyed before it; the registration
  // pointing at it has to end first.
  device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM);
}

TEST(NotifierTest, OvercurrentGoesToItsOwnCallbackOnly) {
  ScopedSession session(WEAK_SUPPLY, 1000);
  auto device = open("0000:01:00.0");
  Inbox overcurrent;
  Inbox temperature;
  device->set_notification_callback(overcurrent.callback(),
                                    QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM, nullptr);
  device->set_notification_callback(temperature.callback(),
                                    QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM, nullptr);
  load(session, "0000:01:00.0", "128.qnf", 7.5);  // 2.3 A against a 2.0 A limit
  const auto received = overcurrent.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].id, QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  // Both registrations end before the temperature inbox is examined, so it can no longer grow. It
  // may hold temperature alarms; what matters is that no overcurrent alarm strayed into it.
  device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM);
  for (const auto& n : temperature.received())
    EXPECT_EQ(n.id, QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM);
}

TEST(NotifierTest, AlarmsRaisedBeforeRegistrationAreNotDelivered) {
  ScopedSession session(WEAK_SUPPLY, 1000);
  auto device = open("0000:01:00.0");
  load(session, "0000:01:00.0", "128.qnf", 7.5);
  // Without this check the empty inbox below would prove nothing, as the alarm might not have been
  // raised yet.
  ASSERT_TRUE(session.state("0000:01:00.0").overcurrent_latched);  // raised already
  Inbox inbox;
  device->set_notification_callback(inbox.callback(), QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM,
                                    nullptr);
  session.sleep_for(20);
  EXPECT_TRUE(inbox.received().empty());
  // The latched alarm belongs to the first load. Taking that load off and putting it back gives a
  // second crossing, and exactly one notification shows that the first is still not delivered
  // late.
  unload(session, "0000:01:00.0");
  load(session, "0000:01:00.0", "128.qnf", 7.5);  // a new crossing
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
  device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
}

TEST(NotifierTest, AlarmFaultArrivesAfterItsNetworkStarted) {
  ScopedSession session(R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"alarm": {"event": "other", "network": "96.qnf", "after_s": 10}}}]})",
                        1000);
  auto device = open("0000:01:00.0");
  Inbox inbox;
  device->set_notification_callback(inbox.callback(), QUARVEL_NOTIFICATION_ID_HEALTH_MONITOR,
                                    nullptr);
  load(session, "0000:01:00.0", "77.qnf", 3);
  // Three times the fault's delay, but with a different network loaded: the delay alone must not
  // raise the alarm.
  session.sleep_for(30);
  EXPECT_TRUE(inbox.received().empty());
  // The network's run is dated from the creation of the process that loads it, before load()
  // returns: the alarm's ten seconds count from there.
  const double started = session.now();
  load(session, "0000:01:00.0", "96.qnf", 3);
  const auto received = inbox.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].id, QUARVEL_NOTIFICATION_ID_HEALTH_MONITOR);
  // Measured in the session's time, like after_s.
  EXPECT_GE(session.now() - started, 10);
  device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_HEALTH_MONITOR);
}

TEST(NotifierTest, RefusedRegistrationReportsAFailure) {
  // The fault refuses one notification id only: overcurrent is turned down, while temperature on
  // the same device registers normally.
  ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "faults": {"subscribe_fails": 3}}]})");
  auto device = open("0000:01:00.0");
  Inbox inbox;
  EXPECT_NE(device->set_notification_callback(inbox.callback(),
                                              QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM, nullptr),
            QUARVEL_SUCCESS);
  EXPECT_EQ(device->set_notification_callback(inbox.callback(),
                                              QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM, nullptr),
            QUARVEL_SUCCESS);
  EXPECT_EQ(device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM),
            QUARVEL_SUCCESS);
  // The registration is already gone, so a second removal has nothing to find and reports a
  // failure.
  EXPECT_NE(device->remove_notification_callback(QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM),
            QUARVEL_SUCCESS);
}

TEST(NotifierTest, CallbackMayRemoveItselfAndRegisterAgain) {
  ScopedSession session(WEAK_SUPPLY, 1000);
  auto device = open("0000:01:00.0");
  Inbox inbox;
  // Raised on the delivery thread and read on the test thread.
  std::atomic<int> calls{0};
  NotificationCallback once = [&](Device& d, const quarvel_notification_t& n, void* opaque) {
    ++calls;
    // Removal comes before recording. Once wait_for(1) returns, this registration is gone, so the
    // removal cannot hit the one the test makes next. The callback goes on running after removing
    // itself.
    d.remove_notification_callback(QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
    inbox.callback()(d, n, opaque);
  };
  device->set_notification_callback(once, QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM, nullptr);
  load(session, "0000:01:00.0", "128.qnf", 7.5);
  ASSERT_EQ(inbox.wait_for(1).size(), 1u);
  // The thread stopped from inside its callback; a new registration starts it again.
  device->set_notification_callback(inbox.callback(), QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM,
                                    nullptr);
  unload(session, "0000:01:00.0");
  load(session, "0000:01:00.0", "128.qnf", 7.5);
  // The inbox counts both deliveries, while calls stays at 1: the second alarm went to the new
  // callback alone.
  EXPECT_EQ(inbox.wait_for(2).size(), 2u);
  EXPECT_EQ(calls, 1);
}

TEST(NotifierTest, DestroyingTheDeviceStopsDelivery) {
  ScopedSession session(WEAK_SUPPLY, 1000);
  // Declared outside the block so that it outlives the device, whose registration is left in place
  // when the device is destroyed.
  Inbox inbox;
  {
    auto device = open("0000:01:00.0");
    device->set_notification_callback(inbox.callback(), QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM,
                                      nullptr);
  }
  // The load needs no open device, so the limit is still crossed, with nobody left to deliver it.
  load(session, "0000:01:00.0", "128.qnf", 7.5);
  session.sleep_for(20);
  EXPECT_TRUE(inbox.received().empty());
}

}  // namespace
}  // namespace quarvelsim
