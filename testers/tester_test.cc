/*
 * Checks the base tester's run from device selection to summary lines, and the worker helper that
 * returns results from threads. A fake tester writes chosen verdicts, and a fake factory counts
 * scans and opens while the real factory opens simulated devices. The fixture keeps a simulator
 * session and a log capture alive around each test, so log lines can be compared as text. The
 * worker tests need neither and use bare threads.
 */
#include "testers/tester.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/clock.h"
#include "app/errors.h"
#include "app/install_paths.h"
#include "app/logger.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

const qit::DeviceID kFirst("0000:01:00.0");
const qit::DeviceID kSecond("0000:02:00.0");

// Scans a fixed list and opens through the real factory; counts both, or finds nothing.
class FakeFactory : public IDeviceFactory {
 public:
  explicit FakeFactory(std::vector<qit::DeviceID> scanned) : scanned_(std::move(scanned)) {}

  std::vector<qit::DeviceID> scan_devices() override {
    ++scans;
    return scanned_;
  }
  // With nothing scanned, opening throws even when ids were selected, which lets a test fail after
  // the tester has been constructed.
  std::vector<qit::Device> get_devices(std::vector<qit::DeviceID>& selected) override {
    ++opens;
    if (scanned_.empty()) throw NoDeviceFound();
    return DeviceFactory().get_devices(selected);
  }

  int scans = 0;
  int opens = 0;

 private:
  std::vector<qit::DeviceID> scanned_;
};

// Records a verdict per device ("Pass" unless told otherwise) and what it was called with.
class FakeTester : public Tester {
 public:
  using Tester::Tester;

  std::string name() const override { return "Fake Test"; }
  bool can_test_run_on_device(const qit::Device& device) override {
    return unsupported.count(device.location()) == 0;
  }
  void run_single_device(qit::Device device, bool all_devices_supported) override {
    calls.emplace_back(device.id(), all_devices_supported);
    // Calling an empty std::function throws, so the hook runs only when a test has set one.
    if (on_device) on_device();
    auto record = std::make_shared<TestDetails>();
    record->device_id = device.id();
    record->test_type = "fake";
    auto verdict = verdicts.find(device.location());
    // A device without an entry passes, so a test lists only the verdicts it wants to differ.
    record->pass_fail = verdict == verdicts.end() ? "Pass" : verdict->second;
    results.push_back(record);
  }

  const std::vector<qit::DeviceID>& ids() const { return device_ids; }

  // Verdicts and support are looked up by location, while records and calls carry the id text.
  std::map<qit::DeviceID, std::string> verdicts;
  std::set<qit::DeviceID> unsupported;
  std::function<void()> on_device;
  std::vector<std::pair<std::string, bool>> calls;
};

// A clock that moves only when told to.
class FakeClock : public qit::Clock {
 public:
  explicit FakeClock(double start) : now_(start) {}
  double now() override { return now_; }
  // Moves the time forward without waiting, so a test of durations takes no real time.
  void sleep_for(double seconds) override { now_ += seconds; }

 private:
  double now_;
};

class TesterTest : public ::testing::Test {
 protected:
  // The clock is shared by the whole program, so a fake one set by a test must not remain for the
  // next.
  void TearDown() override { qit::set_clock(nullptr); }

  std::shared_ptr<FakeFactory> factory(std::vector<qit::DeviceID> scanned = {kFirst, kSecond}) {
    return std::make_shared<FakeFactory>(std::move(scanned));
  }
  std::string log() { return log_.sink().text(); }

  quarvelsim::testing::ScopedSession session_{"", 100};
  qit::testing::LogCapture log_;
  Result result_;
};

TEST_F(TesterTest, EmptyDeviceListMeansEveryScannedDevice) {
  // Scanned in descending order to show that the constructor keeps the scan's order and does not
  // sort.
  auto devices = factory({kSecond, kFirst});
  FakeTester tester({}, devices);
  EXPECT_EQ(devices->scans, 1);
  EXPECT_THAT(tester.ids(), ElementsAre(kSecond, kFirst));

  FakeTester chosen({kSecond}, devices);
  // Still one scan: a list that names a device is used as it is.
  EXPECT_EQ(devices->scans, 1);
  EXPECT_THAT(chosen.ids(), ElementsAre(kSecond));
}

TEST_F(TesterTest, RunAddsOneSummaryAndRecordPerDeviceInLocationOrder) {
  auto devices = factory();
  // Handed over in descending order, so the ascending calls below show that opening the devices
  // puts them in order.
  FakeTester tester({kSecond, kFirst}, devices);
  EXPECT_TRUE(tester.run(result_));

  EXPECT_THAT(tester.calls, ElementsAre(Pair("0000:01:00.0", true), Pair("0000:02:00.0", true)));
  // The tester's own list was reordered too, because the factory works on it in place.
  EXPECT_THAT(tester.ids(), ElementsAre(kFirst, kSecond));
  EXPECT_EQ(devices->opens, 2);  // once to check support, once to run

  ASSERT_EQ(result_.tests.size(), 2u);
  ASSERT_EQ(result_.generic_info.tests_summary.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& line = result_.generic_info.tests_summary[i];
    EXPECT_EQ(line.pcie_location, result_.tests[i]->device_id);
    EXPECT_EQ(line.pass_fail, "Pass");
    EXPECT_EQ(line.test_name, "Fake Test");
  }
  EXPECT_EQ(result_.tests[0]->device_id, "0000:01:00.0");
  EXPECT_THAT(log(), HasSubstr("info Fake Test started\n"));
  EXPECT_THAT(log(), HasSubstr("info Fake Test passed\n"));
  EXPECT_THAT(log(), Not(HasSubstr("warning")));
}

TEST_F(TesterTest, OneFailedRecordFailsTheTestAndKeepsEveryRecord) {
  FakeTester tester({}, factory());
  tester.verdicts[kSecond] = "Fail";
  EXPECT_FALSE(tester.run(result_));
  EXPECT_EQ(result_.tests.size(), 2u);
  // Index 1 is the second device, since records follow the ascending order of the calls.
  EXPECT_EQ(result_.generic_info.tests_summary[1].pass_fail, "Fail");
  EXPECT_THAT(log(), HasSubstr("info Fake Test failed\n"));
}

// Each parameter differs from "Pass" in case or length, and none may count as a pass.
class PassVerdict : public TesterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PassVerdict, OnlyTheExactWordPasses) {
  FakeTester tester({kFirst}, factory());
  tester.verdicts[kFirst] = GetParam();
  EXPECT_FALSE(tester.run(result_));
}

INSTANTIATE_TEST_SUITE_P(NearMisses, PassVerdict, ::testing::Values("pass", "Pass ", "PASS", ""));

TEST_F(TesterTest, UnsupportedDeviceIsNamedAndEveryDeviceStillRuns) {
  FakeTester tester({}, factory());
  tester.unsupported = {kSecond};
  EXPECT_TRUE(tester.run(result_));
  EXPECT_THAT(log(), HasSubstr("warning Fake Test cannot be executed for devices: [ 0000:02:00.0 ] "
                               "due to incompatible system configuration - missing INA231\n"));
  // The flag describes the whole run, so the supported first device is told false as well. The
  // test still passes, because only the records decide that.
  EXPECT_THAT(tester.calls, ElementsAre(Pair("0000:01:00.0", false), Pair("0000:02:00.0", false)));
}

TEST_F(TesterTest, FailureWithUnsupportedDevicesReadsSkipped) {
  FakeTester tester({}, factory());
  tester.unsupported = {kFirst, kSecond};
  tester.verdicts[kFirst] = "Fail";
  EXPECT_FALSE(tester.run(result_));
  EXPECT_THAT(log(), HasSubstr("for devices: [ 0000:01:00.0, 0000:02:00.0 ] due to"));
  EXPECT_THAT(log(), HasSubstr("info Fake Test skipped\n"));
}

TEST_F(TesterTest, NoDeviceEndsTheRunAfterItStarted) {
  // The tester is given an id, so its constructor does not scan. The error comes from the first
  // opening in run, after the start was logged and before any record exists.
  FakeTester tester({kFirst}, factory({}));
  EXPECT_THROW(tester.run(result_), NoDeviceFound);
  EXPECT_THAT(log(), HasSubstr("info Fake Test started\n"));
  EXPECT_TRUE(result_.tests.empty());
  EXPECT_TRUE(result_.generic_info.tests_summary.empty());
}

TEST_F(TesterTest, DurationIsTheWholeSecondsSinceTheStart) {
  auto clock = std::make_shared<FakeClock>(1000.7);
  qit::set_clock(clock);
  FakeTester tester({}, factory());
  // Each of the two devices takes 2.5 s, yet both lines read 5 s, because collect runs only after
  // the last device.
  tester.on_device = [&] { clock->sleep_for(2.5); };
  tester.run(result_);
  // 1000.7 + 5.0 = 1005.7: whole seconds 1005 - 1000.
  for (const auto& line : result_.generic_info.tests_summary)
    EXPECT_FLOAT_EQ(line.test_duration, 5.0f);
}

TEST_F(TesterTest, ObjectPathFollowsTheArchitecture) {
  // The selection starts empty, and the test needs at least one device back, as it takes the front
  // one.
  std::vector<qit::DeviceID> all;
  auto devices = DeviceFactory().get_devices(all);
  EXPECT_EQ(Tester::get_object_path(devices.front(), "pcie_throughput",
                                    "loopback128_128_512_2ch_upscale_x256_no_seq.qnf"),
            BASE_DIR + "/pcie_throughput/QV100/loopback128_128_512_2ch_upscale_x256_no_seq.qnf");
  EXPECT_EQ(Tester::get_base(), BASE_DIR);
}

// --- The worker pattern ------------------------------------------------------------------

TEST(DeviceWorkers, RecordsArriveInStartOrder) {
  // Declared before the workers, so the promise and its future outlive the threads that hold
  // references to them.
  std::promise<void> second_done;
  auto gate = second_done.get_future();
  DeviceWorkers<int> workers;
  workers.start([&gate] {
    // Makes the first worker end last, so the order 1, 2 can only come from the start order. It
    // would also hang if the second worker waited for the first to finish.
    gate.wait();  // finishes only after the second worker
    return 1;
  });
  workers.start([&second_done] {
    second_done.set_value();
    return 2;
  });
  std::vector<int> records;
  // The sink runs on the thread that calls collect, so the vector needs no lock.
  workers.collect([&](int record) { records.push_back(record); });
  EXPECT_THAT(records, ElementsAre(1, 2));
  // Collected workers are gone: a second collect hands nothing.
  workers.collect([&](int record) { records.push_back(record); });
  EXPECT_THAT(records, ElementsAre(1, 2));
}

TEST(DeviceWorkers, WorkerErrorIsRaisedWhenCollected) {
  DeviceWorkers<int> workers;
  // The exception is kept in the worker's future and thrown again by get() on the collecting
  // thread.
  workers.start([]() -> int { throw std::runtime_error("device vanished"); });
  workers.start([] { return 2; });
  std::vector<int> records;
  try {
    workers.collect([&](int record) { records.push_back(record); });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device vanished");
  }
  // The error came from the first future, so the second worker's 2 was never handed over although
  // that worker finished.
  EXPECT_TRUE(records.empty());
}

TEST(DeviceWorkers, ErrorLeavesOnlyOnceEveryWorkerHasEnded) {
  // Atomic because the worker writes it and the test thread reads it; declared before the workers
  // so that it outlives them.
  std::atomic<bool> second_ended = false;
  DeviceWorkers<int> workers;
  workers.start([]() -> int { throw std::runtime_error("device vanished"); });
  workers.start([&second_ended] {
    // Gives the first worker time to throw while this one is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second_ended = true;
    return 2;
  });
  EXPECT_THROW(workers.collect([](int) {}), std::runtime_error);
  EXPECT_TRUE(second_ended);
  // The failed collect took every worker: a second one hands nothing and raises nothing.
  int handed = 0;
  // The futures are moved out of the member before any is waited for, so the list is empty even
  // though the first collect threw.
  workers.collect([&](int) { ++handed; });
  EXPECT_EQ(handed, 0);
}

}  // namespace
