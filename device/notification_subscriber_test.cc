/*
 * Exercises alarm subscription twice: against a fake runtime device whose registrations, removals
 * and refusals can be inspected, and, in `on_sim`, against simulated devices described in JSON. An
 * alarm travels from the device's registered callback through the fan-out shared by its
 * subscribers to a subscriber's callback, which stores its arguments for the test to check. The
 * fake cases cover registration order, rollback after a refusal and sharing one device. One of
 * them holds a callback open to prove that unsubscribing waits for it.
 */
#include "device/notification_subscriber.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/testing/child_process.h"
#include "tests/support/fake_devices.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace {

using quarvelrt::quarvel_notification_id_t;
using quarvelrt::quarvel_status;

// Subscribing registers over-current before temperature; the error log prints them as event types
// 3 and 1.
constexpr auto OVERCURRENT_ALARM = quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM;
constexpr auto TEMPERATURE_ALARM = quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM;

using AlarmingDevice = qit::testing::AlarmingRuntimeDevice;

// The arguments of one callback call, kept for checks after it returned. `temperatures` is the
// same shared pointer the callback got, so comparing it tests identity, not contents.
struct Delivery {
  std::string device_id;
  quarvel_notification_id_t id;
  quarvelrt::quarvel_notification_message_parameters_t body;
  std::shared_ptr<qit::DeviceTempList> temperatures;
};

class NotificationSubscriberTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so a subscriber must not outlive it; the tests hold theirs
  // in local variables, which are gone before the fixture is torn down.
  std::unique_ptr<qit::NotificationSubscriber> make_subscriber(
      std::shared_ptr<qit::DeviceTempList> temperatures = nullptr) {
    return std::make_unique<qit::NotificationSubscriber>(
        device_,
        [this](const std::string& device_id, quarvel_notification_id_t id,
               quarvelrt::quarvel_notification_message_parameters_t body,
               std::shared_ptr<qit::DeviceTempList> list) {
          deliveries_.push_back({device_id, id, body, std::move(list)});
        },
        std::move(temperatures));
  }

  qit::testing::LogCapture log_;
  std::shared_ptr<AlarmingDevice> device_ = std::make_shared<AlarmingDevice>();
  // Has no lock: the tests read it straight after raise() and so rely on the fake delivering
  // before raise() returns.
  std::vector<Delivery> deliveries_;
};

TEST_F(NotificationSubscriberTest, RegistersOverCurrentThenTemperatureOnce) {
  auto subscriber = make_subscriber();
  EXPECT_TRUE(device_->registered.empty());
  EXPECT_EQ(subscriber->subscribe(), 1);
  // The second call returns early on `subscribed_`, so the list below holds two entries rather
  // than four.
  EXPECT_EQ(subscriber->subscribe(), 1);
  EXPECT_EQ(device_->registered,
            (std::vector<quarvel_notification_id_t>{OVERCURRENT_ALARM, TEMPERATURE_ALARM}));
}

TEST_F(NotificationSubscriberTest, RefusedOverCurrentAlarmStopsBeforeTheTemperatureAlarm) {
  device_->refusals[OVERCURRENT_ALARM] = quarvelrt::QUARVEL_INVALID_OPERATION;
  auto subscriber = make_subscriber();
  EXPECT_EQ(subscriber->subscribe(), 0);
  // The fake lists the refused attempt too, so a single entry proves that the temperature alarm
  // was not even tried.
  EXPECT_EQ(device_->registered, (std::vector<quarvel_notification_id_t>{OVERCURRENT_ALARM}));
  EXPECT_TRUE(log_.sink().contains("error", "Failed subscribing to event type 3 with error 6"));
  // A failed subscribe() leaves `subscribed_` at 0 and had nothing to roll back at index 0, so
  // destruction removes nothing either.
  subscriber.reset();
  EXPECT_TRUE(device_->removed.empty());
}

TEST_F(NotificationSubscriberTest, RefusedTemperatureAlarmLeavesNoRegistrationBehind) {
  device_->refusals[TEMPERATURE_ALARM] = quarvelrt::QUARVEL_NOT_IMPLEMENTED;
  auto subscriber = make_subscriber();
  EXPECT_EQ(subscriber->subscribe(), 0);
  EXPECT_TRUE(log_.sink().contains("error", "Failed subscribing to event type 1 with error 7"));
  // Over-current had already been accepted when temperature was refused. Its callback points into
  // the subscriber, so subscribe() has to take it back before returning 0.
  EXPECT_FALSE(device_->has_callback(OVERCURRENT_ALARM));
}

TEST_F(NotificationSubscriberTest, NeverSubscribedRemovesNothingOnDestruction) {
  make_subscriber().reset();
  EXPECT_TRUE(device_->removed.empty());
}

TEST_F(NotificationSubscriberTest, DestructionUnsubscribes) {
  auto subscriber = make_subscriber();
  subscriber->subscribe();
  subscriber.reset();
  EXPECT_EQ(device_->removed,
            (std::vector<quarvel_notification_id_t>{OVERCURRENT_ALARM, TEMPERATURE_ALARM}));
}

TEST_F(NotificationSubscriberTest, SubscribesAgainAfterUnsubscribe) {
  auto subscriber = make_subscriber();
  subscriber->subscribe();
  subscriber->unsubscribe();
  EXPECT_FALSE(device_->has_callback(OVERCURRENT_ALARM));
  EXPECT_FALSE(device_->has_callback(TEMPERATURE_ALARM));
  EXPECT_EQ(subscriber->subscribe(), 1);
  // Removing the last receiver also drops the runtime callback, so the second subscribe()
  // registers both alarms afresh: 2 + 2 = 4 entries, and likewise 4 removals after the reset.
  EXPECT_EQ(device_->registered.size(), 4u);
  subscriber.reset();
  EXPECT_EQ(device_->removed.size(), 4u);
}

TEST_F(NotificationSubscriberTest, ForwardsAlarmWithTheIdTextTheRaisingDeviceGivesNow) {
  auto temperatures = std::make_shared<qit::DeviceTempList>();
  auto subscriber = make_subscriber(temperatures);
  subscriber->subscribe();
  // Changed after subscribing, so a text cached at subscription time would fail the check below.
  device_->dev_id = "0000:05:00.0";

  quarvelrt::quarvel_notification_t alarm{};
  alarm.id = TEMPERATURE_ALARM;
  alarm.body.temperature_alarm_notification.temperature_zone =
      quarvelrt::QUARVEL_TEMPERATURE_ZONE_RED;
  alarm.body.temperature_alarm_notification.ts0_temperature = 120.5f;
  alarm.body.temperature_alarm_notification.ts1_temperature = 121.5f;
  device_->raise(alarm);

  ASSERT_EQ(deliveries_.size(), 1u);
  EXPECT_EQ(deliveries_[0].device_id, "0000:05:00.0");
  EXPECT_EQ(deliveries_[0].id, TEMPERATURE_ALARM);
  EXPECT_EQ(std::memcmp(deliveries_[0].body.raw, alarm.body.raw, sizeof alarm.body.raw), 0);
  EXPECT_EQ(deliveries_[0].temperatures, temperatures);
}

TEST_F(NotificationSubscriberTest, ForwardsWithoutATemperatureList) {
  auto subscriber = make_subscriber();
  subscriber->subscribe();
  quarvelrt::quarvel_notification_t alarm{};
  alarm.id = OVERCURRENT_ALARM;
  device_->raise(alarm);
  ASSERT_EQ(deliveries_.size(), 1u);
  EXPECT_EQ(deliveries_[0].id, OVERCURRENT_ALARM);
  EXPECT_EQ(deliveries_[0].temperatures, nullptr);
}

TEST_F(NotificationSubscriberTest, SubscribersOnOneModuleEachKeepTheirOwnRegistration) {
  std::vector<quarvel_notification_id_t> other_ids;
  auto subscriber = make_subscriber();
  ASSERT_EQ(subscriber->subscribe(), 1);
  {
    // Same device pointer, so it joins the fan-out that `subscriber` keeps alive, as a second
    // receiver of each alarm.
    qit::NotificationSubscriber other(
        device_,
        [&](const std::string&, quarvel_notification_id_t id,
            quarvelrt::quarvel_notification_message_parameters_t,
            std::shared_ptr<qit::DeviceTempList>) { other_ids.push_back(id); },
        nullptr);
    ASSERT_EQ(other.subscribe(), 1);
    quarvelrt::quarvel_notification_t alarm{};
    alarm.id = OVERCURRENT_ALARM;
    device_->raise(alarm);
  }
  // The other one is gone; this one still receives.
  quarvelrt::quarvel_notification_t alarm{};
  alarm.id = OVERCURRENT_ALARM;
  device_->raise(alarm);
  // The first alarm reached both subscribers, the second only the remaining one: 1 delivery for
  // `other`, 2 for the fixture.
  EXPECT_EQ(other_ids, std::vector<quarvel_notification_id_t>{OVERCURRENT_ALARM});
  EXPECT_EQ(deliveries_.size(), 2u);
  // When `other` left, each alarm still had a receiver, so the runtime callback had to stay
  // registered.
  EXPECT_TRUE(device_->removed.empty());
}

TEST_F(NotificationSubscriberTest, UnsubscribeWaitsForADeliveryUnderWay) {
  // The fake runtime does not wait for a delivery when a callback is removed.
  std::promise<void> entered, release;
  // A shared future, because the callback has to be copyable to fit into a std::function and a
  // plain std::future is not.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> delivering = false;
  auto subscriber = std::make_unique<qit::NotificationSubscriber>(
      device_,
      [&, released](const std::string&, quarvel_notification_id_t,
                    quarvelrt::quarvel_notification_message_parameters_t,
                    std::shared_ptr<qit::DeviceTempList>) {
        delivering = true;
        // A promise can be set once, so this test may raise just one alarm.
        entered.set_value();
        released.wait();
        delivering = false;
      },
      nullptr);
  ASSERT_EQ(subscriber->subscribe(), 1);
  std::thread notification_thread([&] {
    quarvelrt::quarvel_notification_t alarm{};
    alarm.id = OVERCURRENT_ALARM;
    device_->raise(alarm);
  });
  // From here on the delivery is known to be inside the callback; destroying the subscriber
  // earlier could find nothing to wait for.
  entered.get_future().wait();

  std::atomic<bool> gone = false;
  std::thread destroying([&] {
    subscriber.reset();
    gone = true;
  });
  // Gives a destructor that fails to wait the time to finish and set `gone`.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Not an ASSERT: returning here would destroy two joinable threads, which ends the process.
  EXPECT_FALSE(gone) << "unsubscribed while its callback still ran";
  // Must come before the joins, since both threads are blocked until the callback returns.
  release.set_value();
  destroying.join();
  notification_thread.join();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(delivering);
}

namespace on_sim {

const std::string FIRST = "0000:01:00.0";

class SubscriberOnSimTest : public qit::testing::SimSessionTest {
 protected:
  std::string platform_json() override {
    // The first device refuses event type 1, so over-current (type 3) gets through before the
    // failure. The second accepts both registrations and raises a red temperature alarm.
    return R"({"devices": [
      {"location": "0000:01:00.0", "faults": {"subscribe_fails": 1,
                                             "alarm": {"event": "red_temperature", "after_s": 1}}},
      {"location": "0000:02:00.0", "faults": {"alarm": {"event": "red_temperature", "after_s": 1}}}]})";
  }

  std::unique_ptr<qit::NotificationSubscriber> make_subscriber(const std::string& location) {
    device_ = std::make_shared<qit::Device>(qit::DeviceID(location));
    return std::make_unique<qit::NotificationSubscriber>(
        device_->get(),
        [this](const std::string& device_id, quarvel_notification_id_t id,
               quarvelrt::quarvel_notification_message_parameters_t body,
               std::shared_ptr<qit::DeviceTempList> list) {
          // The runtime delivers on its own notification thread while the test polls deliveries(),
          // hence the mutex.
          std::lock_guard<std::mutex> lock(mutex_);
          deliveries_.push_back({device_id, id, body, std::move(list)});
        },
        temperatures_);
  }
  // Returns a copy, so the caller can look at it without holding the lock.
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

  std::shared_ptr<qit::Device> device_;
  std::shared_ptr<qit::DeviceTempList> temperatures_ = std::make_shared<qit::DeviceTempList>();
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

TEST_F(SubscriberOnSimTest, RefusedTemperatureAlarmIsReported) {
  auto subscriber = make_subscriber(FIRST);
  EXPECT_EQ(subscriber->subscribe(), 0);
  bool logged = false;
  for (const auto& line : log_.sink().lines()) {
    // rfind with position 0 matches at the start of the line only; the runtime's status number
    // after the prefix is left open.
    logged |= line.rfind("error Failed subscribing to event type 1 with error ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(SubscriberOnSimTest, ModuleAlarmArrivesWithTheRaisingDevicesIdText) {
  auto subscriber = make_subscriber("0000:02:00.0");
  ASSERT_EQ(subscriber->subscribe(), 1);
  // The network runs in another process, yet the alarm has to reach the subscriber in this one.
  quarvelsim::testing::ChildProcess tool(
      {"quarvelrtcli", "run", write_network("57.qnf").string(), "-s", "0000:02:00.0", "--mode",
       "hw_only", "--time-to-run", "100000"},
      std::nullopt, work_dir_.path() / "tool.log");
  ASSERT_TRUE(qit::testing::eventually([&] { return !deliveries().empty(); }));
  // Once this returns no delivery is under way, so the list no longer changes.
  subscriber.reset();

  // Copied, because the vector returned by deliveries() dies at the end of this statement.
  const Delivery alarm = deliveries().at(0);
  EXPECT_EQ(alarm.device_id, "0000:02:00.0");
  EXPECT_EQ(alarm.id, TEMPERATURE_ALARM);
  EXPECT_EQ(alarm.body.temperature_alarm_notification.temperature_zone,
            quarvelrt::QUARVEL_TEMPERATURE_ZONE_RED);
  EXPECT_EQ(alarm.temperatures, temperatures_);
}

}  // namespace on_sim

}  // namespace
