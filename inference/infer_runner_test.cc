/*
 * Follows a runner from starting the tool, through the device's alarms, to stopping it. The first
 * tests put a probe on PATH under the tool's name, so the log shows what the child process was
 * given. The alarm tests raise notifications by hand on a fake device, and the sim namespace
 * repeats the main paths with a simulated tool and module. Observers registered with observe()
 * last until stop(), while the device subscription made by run() outlives it. stop() waits for all
 * child processes of the program, so runners in one test affect each other.
 */
#include "inference/infer_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inference/infer_runner_monitor.h"
#include "inference/infer_runner_without_throttling.h"
#include "inference/tool_processes.h"
#include "tests/support/fake_devices.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

using qit::InferRunner;
using qit::InferRunSubscriptionStatus;
using qit::testing::read_file;
using qit::testing::ScratchDirTest;

// The lines of `text` that start with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // further in does not count.
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// Has no time limit, so it suits only tools that end by themselves soon.
void wait_until_ended(InferRunner& runner) {
  while (runner.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The casts make values that belong to no mode, one on each side of the valid ones; both must give
// a name instead of reading outside a table.
TEST(InferMode, NamesEveryModeAndNothingElse) {
  EXPECT_EQ(qit::InferMode::ToString(qit::InferMode::hw_only), "hw_only");
  EXPECT_EQ(qit::InferMode::ToString(qit::InferMode::streaming), "streaming");
  EXPECT_EQ(qit::InferMode::ToString(static_cast<qit::InferMode::Value>(2)), "unknown");
  EXPECT_EQ(qit::InferMode::ToString(static_cast<qit::InferMode::Value>(-1)), "unknown");
  ASSERT_EQ(qit::InferMode::All.size(), 2u);
  EXPECT_EQ(qit::InferMode::All[0], qit::InferMode::hw_only);
  EXPECT_EQ(qit::InferMode::All[1], qit::InferMode::streaming);
}

// The runner started on a probe that reports its arguments, environment and descriptors, over
// a fake device whose alarms the test raises.
class RunnerProbeTest : public ScratchDirTest {
 protected:
  // The base class goes first because work_dir_ is used right after it. The probe's directory is
  // put in front of the old PATH, so it wins over a tool installed on the machine.
  void SetUp() override {
    ScratchDirTest::SetUp();
    bin_ = work_dir_.path() / "bin";
    fs::create_directory(bin_);
    // The runner looks the tool up by this name, so the link is what makes it start the probe.
    fs::create_symlink(QIT_TOOL_PROBE, bin_ / "quarvelrtcli");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }

  // All runners made here share device_, so one raised alarm goes to each runner subscribed at
  // that moment.
  std::unique_ptr<InferRunner> make_runner(
      qit::InferMode mode = qit::InferMode::hw_only,
      std::shared_ptr<qit::DeviceTempList> temperatures = nullptr) {
    return std::make_unique<InferRunner>(device_, std::move(temperatures), mode);
  }

  // Runs the probe for `ms` milliseconds and returns the log once it has ended.
  std::string run_to_end(InferRunner& runner, const std::string& network = "/data/nets/57.qnf",
                         const std::string& input_files = "", const std::string& csv = "") {
    // A run time of 0 lets the probe end by itself; with a long one the wait below would not
    // return in useful time.
    runner.run(network, input_files, csv, 0);
    wait_until_ended(runner);
    return read_file(runner.get_infer_output_path());
  }

  // The callbacks run inside this call, on the calling thread. Tests can therefore check the
  // results right after it, and an observer that blocks also blocks the caller.
  void raise(quarvelrt::quarvel_notification_id_t id, std::uint32_t zone = 0, float ts0 = 0,
             float ts1 = 0) {
    quarvelrt::quarvel_notification_t alarm{};
    alarm.id = id;
    alarm.body.temperature_alarm_notification.temperature_zone = zone;
    alarm.body.temperature_alarm_notification.ts0_temperature = ts0;
    alarm.body.temperature_alarm_notification.ts1_temperature = ts1;
    device_->runtime->raise(alarm);
  }

  std::shared_ptr<qit::testing::FakeDevice> device_ = std::make_shared<qit::testing::FakeDevice>();
  fs::path bin_;
};

TEST_F(RunnerProbeTest, StartsTheToolWithItsArgumentVectorAndNamesTheLog) {
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  // The name is built from the device id, the network's file name without its directories, and the
  // mode. It is a relative path, so the log lands in the current directory.
  EXPECT_EQ(runner->get_infer_output_path(), ".0000:01:00.0-57.qnf(hw_only).log");
  EXPECT_EQ(lines_after(log, "arg: "),
            (std::vector<std::string>{"quarvelrtcli", "run", "/data/nets/57.qnf", "-s",
                                      "0000:01:00.0", "--mode", "hw_only", "--time-to-run", "0"}));
  // Each argument is followed by a space in the trace, hence the one at the end.
  EXPECT_TRUE(log_.sink().contains(
      "trace",
      "[0000:01:00.0] running quarvelrtcli run /data/nets/57.qnf -s 0000:01:00.0 "
      "--mode hw_only --time-to-run 0 "));
}

// run() takes the input files before the CSV path, but the tool gets them the other way round. The
// test above shows that an empty string leaves the whole option out.
TEST_F(RunnerProbeTest, AppendsCsvThenInputFilesWhenGiven) {
  auto runner = make_runner(qit::InferMode::streaming);
  const std::string log = run_to_end(*runner, "net.qnf", "in.bin", "out.csv");
  EXPECT_EQ(runner->get_infer_output_path(), ".0000:01:00.0-net.qnf(streaming).log");
  EXPECT_EQ(lines_after(log, "arg: "),
            (std::vector<std::string>{"quarvelrtcli", "run", "net.qnf", "-s", "0000:01:00.0",
                                      "--mode", "streaming", "--time-to-run", "0", "--csv",
                                      "out.csv", "--input-files", "in.bin"}));
}

TEST_F(RunnerProbeTest, GivesTheToolOnlyPathAndOnlyTheStandardStreams) {
  // A descriptor some library opened without close-on-exec must not reach the tool either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // 0 to 2 are the standard streams, which the tool does keep. With one of those numbers the check
  // on "fd: " below would prove nothing.
  ASSERT_GE(leaky, 3);
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  ::close(leaky);

  // PATH is the tool's whole environment, passed on unchanged.
  EXPECT_EQ(lines_after(log, "env: "),
            std::vector<std::string>{"PATH=" + std::string(getenv("PATH"))});
  EXPECT_EQ(lines_after(log, "fd: "), (std::vector<std::string>{"0", "1", "2"}));
  // Standard error goes to the same log as standard output.
  EXPECT_NE(log.find("probe stderr\n"), std::string::npos);
}

TEST_F(RunnerProbeTest, EachRunTruncatesItsLog) {
  auto runner = make_runner();
  {
    // About 23000 bytes, far more than the probe writes. If the runner wrote over the file without
    // truncating it, the tail of this text would remain.
    std::ofstream stale(".0000:01:00.0-57.qnf(hw_only).log");
    for (int i = 0; i < 1000; ++i) stale << "line of an earlier run\n";
  }
  const std::string log = run_to_end(*runner);
  EXPECT_EQ(log.find("earlier run"), std::string::npos);
  EXPECT_EQ(log.rfind("arg: quarvelrtcli", 0), 0u);
}

// Neither a directory without the tool nor one where the file lacks execute permission may end the
// search. Only the third directory holds a program that can start.
TEST_F(RunnerProbeTest, SearchesEveryPathDirectoryInOrder) {
  const fs::path empty = work_dir_.path() / "empty";
  const fs::path not_executable = work_dir_.path() / "not_executable";
  fs::create_directory(empty);
  fs::create_directory(not_executable);
  std::ofstream(not_executable / "quarvelrtcli") << "not a program";
  ::setenv("PATH", (empty.string() + ":" + not_executable.string() + ":" + bin_.string()).c_str(),
           1);

  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  // The nine arguments of a run without CSV and input files show that the probe itself ran.
  EXPECT_EQ(lines_after(log, "arg: ").size(), 9u) << log;
}

TEST_F(RunnerProbeTest, ToolNotOnPathIsReportedInTheLog) {
  ::setenv("PATH", (work_dir_.path() / "nowhere").c_str(), 1);
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  // The child's output already goes to the log when exec fails, so the error text ends up there. 2
  // is ENOENT.
  EXPECT_EQ(log, "execvpe: No such file or directory\nerrno: 2\n");
  // The monitor takes shared ownership, and runner is null after the move. The log has no rate
  // line, which is why the run counts as failed.
  qit::InferRunnerMonitor monitor(std::shared_ptr<InferRunner>(std::move(runner)));
  EXPECT_TRUE(monitor.is_infer_failed());
}

TEST_F(RunnerProbeTest, ToolThatCannotBeExecutedReportsPermission) {
  const fs::path not_executable = work_dir_.path() / "not_executable";
  fs::create_directory(not_executable);
  std::ofstream(not_executable / "quarvelrtcli") << "not a program";
  ::setenv("PATH", not_executable.c_str(), 1);
  auto runner = make_runner();
  // 13 is EACCES: a file that exists but may not be executed is told apart from a missing one.
  EXPECT_EQ(run_to_end(*runner), "execvpe: Permission denied\nerrno: 13\n");
}

// Builds a PATH of exactly `length` characters with `first` in front, so the tool is found before
// the filler. With first "/t/bin" and length 12, "/t/bin:/" takes 8 and 4 letters p follow.
// `length` must be at least the size of `first` plus 2, because the subtraction is unsigned.
std::string path_of_length(const fs::path& first, std::size_t length) {
  std::string path = first.string() + ":/";
  path += std::string(length - path.size(), 'p');
  return path;
}

// 8185 characters is the last length accepted and 8186, in the next test, the first one refused.
// Change the two numbers together if the limit moves.
TEST_F(RunnerProbeTest, LongestAcceptedPathStillStartsTheTool) {
  ::setenv("PATH", path_of_length(bin_, 8185).c_str(), 1);
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  EXPECT_EQ(lines_after(log, "env: "),
            std::vector<std::string>{"PATH=" + path_of_length(bin_, 8185)});
}

TEST_F(RunnerProbeTest, TooLongPathEndsTheChildWithoutTheToolOrTheProgramsOwnWork) {
  // Output still buffered in the parent would reach the log if the child ran the program's
  // exit work (stdio flushing, exit handlers) instead of ending at once.
  std::fputs("parent's pending output", stdout);
  ::setenv("PATH", path_of_length(bin_, 8186).c_str(), 1);
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  // The log has been read by now, so the pending text can go to the real standard output.
  std::fputs("\n", stdout);
  std::fflush(stdout);
  // The exact comparison rules out both output from the probe and a copy of the parent's pending
  // text.
  EXPECT_EQ(log, "PATH is too long\n");
}

TEST_F(RunnerProbeTest, MissingPathEndsTheChildWithoutTheTool) {
  ::unsetenv("PATH");
  auto runner = make_runner();
  EXPECT_EQ(run_to_end(*runner), "PATH is not set\n");
}

TEST_F(RunnerProbeTest, StopAndIsRunningBeforeAnyRunSignalNothing) {
  // A signal handler must be a plain function, so the lambda cannot capture and the counter has to
  // be static. It is set back below in case the test is repeated in one process.
  static std::atomic<int> usr1_received;
  usr1_received = 0;
  struct sigaction count {
  }, previous{};
  count.sa_handler = [](int) { ++usr1_received; };
  // SIGUSR1 is the stop signal. With no child there is no valid process id, and kill() with 0 or
  // -1 would reach this process too; the handler counts such a signal instead of letting it end
  // the test.
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &previous), 0);

  auto runner = make_runner();
  EXPECT_FALSE(runner->is_running());
  runner->stop();
  EXPECT_FALSE(runner->is_running());
  // The path stays empty until the first run.
  EXPECT_EQ(runner->get_infer_output_path(), "");
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(usr1_received, 0);
}

TEST_F(RunnerProbeTest, StopSignalsItsChildAndCollectsIt) {
  auto runner = make_runner();
  // The run time is far longer than the test, so only stop() can end the probe.
  runner->run("57.qnf", "", "", 600000);
  EXPECT_TRUE(runner->is_running());
  runner->stop();
  EXPECT_FALSE(runner->is_running());
  // With WNOHANG, -1 and ECHILD mean that no child is left, not even one that has ended and was
  // not collected. 0 would mean one is still running.
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  // errno is saved at once, since the assertions below may change it.
  const int error = errno;
  EXPECT_EQ(left, -1);
  EXPECT_EQ(error, ECHILD);
  // The probe's last line is missing, so it was stopped and did not finish by itself.
  EXPECT_EQ(read_file(runner->get_infer_output_path()).find("probe done"), std::string::npos);
}

TEST_F(RunnerProbeTest, StopSignalSentBeforeTheToolStartsStillEndsIt) {
  // A handler of the program's own must not take the stop signal in the child before exec.
  struct sigaction ignore_in_parent {
  }, previous{};
  // After fork the child still has this handler until exec resets it. A stop signal taken by it in
  // that gap would be lost and the tool would run on.
  ignore_in_parent.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore_in_parent, &previous), 0);
  // The gap between fork and exec is short, so several rounds raise the chance of hitting it.
  for (int round = 0; round < 20; ++round) {
    auto runner = make_runner();
    runner->run("57.qnf", "", "", 600000);
    runner->stop();
    EXPECT_FALSE(runner->is_running());
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
  // Killing a tool after the grace period logs a warning. No warning means the stop signal alone
  // ended each tool.
  for (const auto& line : log_.sink().lines())
    EXPECT_EQ(line.rfind("warning", 0), std::string::npos);
}

TEST_F(RunnerProbeTest, StopAndThrottlingDoNotNeedTheModuleToAnswer) {
  qit::InferRunnerWithoutThrottling runner(device_, nullptr, qit::InferMode::hw_only);
  runner.run("57.qnf", "", "", 600000);
  // run() has switched throttling off; stop() must switch it on again even though the runtime no
  // longer answers.
  EXPECT_FALSE(device_->throttling);
  device_->runtime->answers = false;  // the module dropped off the bus

  EXPECT_NO_THROW(runner.stop());
  EXPECT_TRUE(device_->throttling);
  EXPECT_FALSE(runner.is_running());
  EXPECT_TRUE(log_.sink().contains("trace", "reenabling throttling"));
  bool stopped_logged = false;
  for (const auto& line : log_.sink().lines()) {
    stopped_logged |= line.rfind("trace [0000:01:00.0] stopped [", 0) == 0;
  }
  EXPECT_TRUE(stopped_logged);
}

// Alarms

class RunnerAlarmTest : public RunnerProbeTest {
 protected:
  // Two observers are registered so that tests can tell delivery to all from delivery to one. The
  // long run time keeps the probe alive until TearDown() or the test stops it.
  void SetUp() override {
    RunnerProbeTest::SetUp();
    runner_ = make_runner(qit::InferMode::hw_only, temperatures_);
    runner_->observe([this](InferRunSubscriptionStatus status) { first_.push_back(status); });
    runner_->observe([this](InferRunSubscriptionStatus status) { second_.push_back(status); });
    runner_->run("57.qnf", "", "", 600000);
  }
  // Some tests have stopped the runner already, so a second stop() must do no harm.
  void TearDown() override {
    runner_->stop();
    RunnerProbeTest::TearDown();
  }

  std::shared_ptr<qit::DeviceTempList> temperatures_ = std::make_shared<qit::DeviceTempList>();
  // Declared before the vectors its observers write to, so it is destroyed after them. The stop()
  // in TearDown() drops those observers before the vectors go.
  std::unique_ptr<InferRunner> runner_;
  std::vector<InferRunSubscriptionStatus> first_, second_;
};

TEST_F(RunnerAlarmTest, SubscribesWhenRunStarts) {
  EXPECT_TRUE(device_->runtime->has_callback(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM));
  EXPECT_TRUE(device_->runtime->has_callback(quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM));
}

TEST_F(RunnerAlarmTest, RedTemperatureReachesEveryObserverAndTheTemperatureList) {
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM,
        quarvelrt::QUARVEL_TEMPERATURE_ZONE_RED, 111.5f, 112.5f);
  EXPECT_EQ(first_, std::vector<InferRunSubscriptionStatus>{qit::OVERTEMPERATURE});
  EXPECT_EQ(second_, std::vector<InferRunSubscriptionStatus>{qit::OVERTEMPERATURE});
  ASSERT_EQ(temperatures_->readings.size(), 1u);
  const qit::DeviceTemp& reading = temperatures_->readings[0];
  EXPECT_EQ(reading.ts0, 111.5f);
  EXPECT_EQ(reading.ts1, 112.5f);
  // (111.5 + 112.5) / 2 = 112. All three values are exact in binary, so comparing floats with ==
  // is sound here.
  EXPECT_EQ(reading.average, 112.0f);
  EXPECT_EQ(reading.device_id, "0000:01:00.0");
  // The alarm carries temperatures only, so the reading is marked as having no power and both
  // electrical values stay 0.
  EXPECT_FALSE(reading.has_power);
  EXPECT_EQ(reading.power, 0.0f);
  EXPECT_EQ(reading.current, 0.0f);
  EXPECT_TRUE(log_.sink().contains(
      "trace",
      "received red temperature notification from device [0000:01:00.0]. ts0: 111.5 ts1: 112.5"));
  // The 3 is not the notification's id: an over-current alarm is logged as 2 in the simulated
  // cases below, while the death test shows that its event type is 3.
  EXPECT_TRUE(log_.sink().contains(
      "trace", "received 3 notification from device [0000:01:00.0]. stopping inference"));
}

TEST_F(RunnerAlarmTest, OrangeTemperatureReachesNoObserver) {
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM,
        quarvelrt::QUARVEL_TEMPERATURE_ZONE_ORANGE, 90, 91);
  EXPECT_TRUE(first_.empty());
  EXPECT_TRUE(temperatures_->readings.empty());
  // The trace shows that the alarm was handled and then held back, not lost on the way.
  EXPECT_TRUE(log_.sink().contains(
      "trace", "received non-red temperature notification 1 from device [0000:01:00.0]"));
}

TEST_F(RunnerAlarmTest, OverCurrentAndOtherAlarmsBecomeTheirStatuses) {
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  quarvelrt::quarvel_notification_t other{};
  other.id = quarvelrt::QUARVEL_NOTIFICATION_ID_HEALTH_MONITOR;
  // Delivers a health-monitor notification through the over-current callback. It becomes
  // OTHER_EVENT, so the status follows the id inside the notification and not the subscription it
  // came through.
  device_->runtime->raise(other, quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(first_, (std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT, qit::OTHER_EVENT}));
  EXPECT_TRUE(temperatures_->readings.empty());
}

TEST_F(RunnerAlarmTest, AlarmAfterStopReachesNoObserverUntilObservedAgain) {
  runner_->stop();
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_TRUE(first_.empty());
  EXPECT_TRUE(second_.empty());

  std::vector<InferRunSubscriptionStatus> later;
  // No new run() is needed: stop() dropped the observers but left the device subscription in
  // place.
  runner_->observe([&](InferRunSubscriptionStatus status) { later.push_back(status); });
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(later, std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
  EXPECT_TRUE(first_.empty());
}

// The runner must not hold a lock that observe() needs while it calls observers. An observer added
// during an alarm is first called for the next one: the first alarm adds one, the second calls it
// once and adds another that is not called, so `added` holds one entry.
TEST_F(RunnerAlarmTest, ObserverMayCallBackIntoTheRunner) {
  std::vector<InferRunSubscriptionStatus> added;
  runner_->observe([&](InferRunSubscriptionStatus) {
    runner_->observe([&](InferRunSubscriptionStatus status) { added.push_back(status); });
  });
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(added, std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
}

TEST_F(RunnerAlarmTest, AlarmsOnTheNotificationThreadWhileTheTestObserves) {
  std::atomic<int> seen = 0;
  std::thread notifications([&] {
    for (int i = 0; i < 200; ++i) raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  });
  // Registers observers while the other thread goes through the list, so an unguarded list would
  // be changed under the reader.
  for (int i = 0; i < 200; ++i) runner_->observe([&](InferRunSubscriptionStatus) { ++seen; });
  notifications.join();
  // How many calls fell into the race depends on timing. After the join the list is stable, and
  // one more alarm must call each of the 200 new observers exactly once.
  const int before = seen;
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(seen - before, 200);
  first_.clear();
  second_.clear();
}

TEST_F(RunnerAlarmTest, StopWaitsForAnObserverCallUnderWay) {
  // `entered` tells the test that the observer is running, and `release` keeps it there. Setting a
  // promise twice throws, so this test raises only one alarm.
  std::promise<void> entered, release;
  // A shared future can be copied into the observer, which a plain future or the promise cannot.
  std::shared_future<void> released = release.get_future().share();
  runner_->observe([&entered, released](InferRunSubscriptionStatus) {
    entered.set_value();
    released.wait();
  });
  std::thread alarm([&] { raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM); });
  entered.get_future().wait();

  std::atomic<bool> stopped = false;
  std::thread stopping([&] {
    runner_->stop();
    stopped = true;
  });
  // Gives stop() time to return too early. A slow machine could hide such an error but cannot make
  // a correct stop() fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "stop() returned while an observer still ran";
  // Must come before the joins: both threads wait, directly or through stop(), for the observer to
  // return.
  release.set_value();
  stopping.join();
  alarm.join();
  EXPECT_TRUE(stopped);
}

TEST_F(RunnerAlarmTest, ObserverMayStopTheRunner) {
  // This stop() runs inside the observer call that stop() otherwise waits for. It has to leave out
  // its own thread's call, or it would wait for itself.
  runner_->observe([this](InferRunSubscriptionStatus) { runner_->stop(); });
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_FALSE(runner_->is_running());
}

TEST_F(RunnerAlarmTest, SecondRunnerOnTheModuleKeepsTheFirstOnesAlarms) {
  // Lives outside the block so that it outlasts the runner whose observer writes to it.
  std::vector<InferRunSubscriptionStatus> other_statuses;
  {
    auto other = make_runner();
    other->observe([&](InferRunSubscriptionStatus status) { other_statuses.push_back(status); });
    other->run("58.qnf", "", "", 600000);
    // Both runners are subscribed to the same module, so this alarm reaches both; the one after
    // the block reaches only the fixture's runner. That gives one status for the other and two for
    // first_.
    raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
    // Destroyed without stop(), which would wait for this fixture's own tool too.
  }
  // The other runner is gone; this one's registration stays.
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(other_statuses, std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
  EXPECT_EQ(first_, (std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT, qit::OVERCURRENT}));
  EXPECT_TRUE(device_->runtime->has_callback(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM));
}

TEST(InferRunnerDeathTest, RefusedAlarmSubscriptionEndsTheProgram) {
  // This style starts the test program afresh for the statement, so threads from earlier tests
  // cannot leave locks held in a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything the statement needs is built inside it, because it runs in the child process.
  // EXPECT_EXIT compares standard error only, hence the log is sent there first.
  EXPECT_EXIT(
      {
        qit::testing::log_to_stderr();
        auto device = std::make_shared<qit::testing::FakeDevice>();
        device->runtime->refusals[quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM] =
            quarvelrt::QUARVEL_INVALID_OPERATION;
        InferRunner runner(device, nullptr, qit::InferMode::hw_only);
        runner.run("57.qnf", "", "", 1);
      },
      ::testing::ExitedWithCode(1),
      "Failed subscribing to event type 3 with error 6\nInferRunner failed subscribing to device "
      "event, exiting.");
}

// Against the simulated inference tool and module.

namespace sim {

using qit::testing::eventually;

// The platform descriptions below spell this address out again, so the two must stay equal.
const std::string FIRST = "0000:01:00.0";
const std::string SECOND = "0000:02:00.0";

// Collects the statuses an observer receives on the notification thread.
class StatusLog {
 public:
  // The lambda keeps a pointer to this object, which must therefore stay alive until stop() has
  // dropped the observer.
  InferRunner::Observer observer() {
    return [this](InferRunSubscriptionStatus status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while alarms may still
  // arrive.
  std::vector<InferRunSubscriptionStatus> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::vector<InferRunSubscriptionStatus> statuses_;
};

class SimRunnerTest : public qit::testing::SimSessionTest {
 protected:
  // Shared ownership, because a monitor keeps its own reference to the runner.
  std::shared_ptr<InferRunner> make_runner(
      const std::string& location, std::shared_ptr<qit::DeviceTempList> temperatures = nullptr) {
    return std::make_shared<InferRunner>(std::make_shared<qit::Device>(qit::DeviceID(location)),
                                         std::move(temperatures), qit::InferMode::hw_only);
  }
  // Reads the whole log again on each call, so it can be polled while the tool is writing. The
  // cast is needed because get_infer_output_path() is not const.
  bool log_has(const InferRunner& runner, const std::string& text) {
    return read_file(const_cast<InferRunner&>(runner).get_infer_output_path()).find(text) !=
           std::string::npos;
  }
};

TEST_F(SimRunnerTest, ToolRunsTheNetworkOnTheDeviceUntilStopped) {
  const fs::path network = write_network("57.qnf");
  auto runner = make_runner(FIRST);
  runner->run(network.string(), "", "out.csv", 100000);
  EXPECT_EQ(runner->get_infer_output_path(), ".0000:01:00.0-57.qnf(hw_only).log");
  // A rate line shows that the tool has got as far as running the network, so the checks on the
  // loaded network below do not race with its start.
  ASSERT_TRUE(eventually([&] { return log_has(*runner, "FPS: "); }))
      << read_file(runner->get_infer_output_path());
  EXPECT_TRUE(runner->is_running());
  EXPECT_EQ(session_->loaded_network(FIRST), "57.qnf");
  EXPECT_FALSE(session_->loaded(SECOND));

  runner->stop();
  EXPECT_FALSE(runner->is_running());
  EXPECT_FALSE(session_->loaded(FIRST));
  qit::InferRunnerMonitor monitor(runner);
  // The stopped tool still ended with a complete rate line, so stopping a run does not count as
  // failure.
  EXPECT_FALSE(monitor.is_infer_failed());
  EXPECT_GT(monitor.get_infer_fps(), 0);
  EXPECT_NE(read_file("out.csv").find("fps"), std::string::npos);
}

TEST_F(SimRunnerTest, ToolEndingByItselfIsNoLongerRunning) {
  const fs::path network = write_network("1.qnf");
  auto runner = make_runner(FIRST);
  runner->run(network.string(), "", "", 2);
  ASSERT_TRUE(eventually([&] { return !runner->is_running(); }));
  // Asks again after the end has been seen: the answer must stay false once the child has been
  // collected.
  EXPECT_FALSE(runner->is_running());
  EXPECT_FALSE(session_->loaded(FIRST));
  qit::InferRunnerMonitor monitor(runner);
  EXPECT_TRUE(monitor.is_infer_finished());
  EXPECT_FALSE(monitor.is_infer_failed()) << read_file(runner->get_infer_output_path());
  // Stopping a runner whose tool has already ended must do no harm.
  runner->stop();
}

TEST_F(SimRunnerTest, StopReturnsOnlyWhenNoChildIsLeft) {
  const fs::path network = write_network("28.qnf");
  auto first = make_runner(FIRST);
  auto second = make_runner(SECOND);
  first->run(network.string(), "", "", 100000);
  // The short run time matters: first->stop() waits for this tool as well, without signalling it.
  second->run(network.string(), "", "", 20);
  ASSERT_TRUE(eventually([&] { return log_has(*first, "FPS: "); }));

  first->stop();
  // The second tool was not signalled, yet it has ended: its run went to its end.
  EXPECT_FALSE(second->is_running());
  // Its closing line shows that it was left to finish and was not stopped along the way.
  EXPECT_TRUE(log_has(*second, "finished"));
  EXPECT_FALSE(session_->loaded(FIRST));
  EXPECT_FALSE(session_->loaded(SECOND));
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  const int error = errno;
  EXPECT_EQ(left, -1);
  EXPECT_EQ(error, ECHILD);
  second->stop();
}

TEST_F(SimRunnerTest, RunnerRunsSeveralNetworksInARow) {
  auto runner = make_runner(FIRST);
  // One runner serves both runs, so the first run must leave nothing behind that blocks the next.
  for (const std::string name : {"67.qnf", "77.qnf"}) {
    runner->run(write_network(name).string(), "", "", 100000);
    // Compares the name, so a network still loaded from the run before would not pass.
    ASSERT_TRUE(eventually([&] { return session_->loaded_network(FIRST) == name; }));
    runner->stop();
    EXPECT_FALSE(session_->loaded(FIRST));
  }
}

TEST_F(SimRunnerTest, DestroyedRunnerEndsItsTool) {
  auto runner = make_runner(FIRST);
  runner->run(write_network("57.qnf").string(), "", "", 100000);
  ASSERT_TRUE(eventually([&] { return session_->loaded(FIRST); }));
  // This is the only reference, so the destructor runs here. It ends the tool and collects it
  // before returning, which is why the checks below need no waiting.
  runner.reset();
  EXPECT_FALSE(session_->loaded(FIRST));
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  const int error = errno;
  EXPECT_EQ(left, -1);
  EXPECT_EQ(error, ECHILD);
}

class SimStubbornToolTest : public SimRunnerTest {
 protected:
  // The fault makes the simulated tool ignore the stop signal, so only a kill can end it.
  std::string platform_json() override {
    return R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_ignores_stop": true}}]})";
  }
  void SetUp() override {
    SimRunnerTest::SetUp();
    // The grace is static and applies to the whole program. It is shortened so that these tests do
    // not wait long, and TearDown() sets it to 5 seconds for the tests after them.
    qit::ToolProcesses::set_stop_grace(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    qit::ToolProcesses::set_stop_grace(std::chrono::seconds(5));
    SimRunnerTest::TearDown();
  }
  // Compares only the text up to the process id, which differs from run to run.
  bool warned() {
    for (const auto& line : log_.sink().lines()) {
      if (line.rfind("warning [0000:01:00.0] the inference tool (process ", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(SimStubbornToolTest, ToolIgnoringItsStopSignalIsKilledAfterTheGrace) {
  auto runner = make_runner(FIRST);
  runner->run(write_network("57.qnf").string(), "", "", 100000);
  // Once it reports a rate, the tool has set itself up to ignore the stop signal.
  ASSERT_TRUE(eventually([&] { return log_has(*runner, "FPS: "); }));
  runner->stop();
  EXPECT_FALSE(runner->is_running());
  EXPECT_TRUE(warned());
  // A killed tool gets no chance to unload its network, so the module may show it as loaded a
  // little longer than the process lives.
  EXPECT_TRUE(eventually([&] { return !session_->loaded(FIRST); }));
}

TEST_F(SimStubbornToolTest, DestroyedRunnerKillsAToolIgnoringItsStopSignal) {
  auto runner = make_runner(FIRST);
  runner->run(write_network("57.qnf").string(), "", "", 100000);
  ASSERT_TRUE(eventually([&] { return log_has(*runner, "FPS: "); }));
  // The destructor takes the same way as stop(): signal, grace, warning, kill.
  runner.reset();
  EXPECT_TRUE(warned());
  EXPECT_TRUE(eventually([&] { return !session_->loaded(FIRST); }));
}

struct AlarmCase {
  std::string name;
  // Pasted into the platform's JSON as it stands, so it must not contain quotes or backslashes.
  std::string event;
  // What each observer must receive, in order; empty when the alarm is only logged.
  std::vector<InferRunSubscriptionStatus> statuses;
  std::string logged;  // the runner's trace line once the alarm has been handled
};

void PrintTo(const AlarmCase& c, std::ostream* os) {
  *os << c.name;
}

// SimRunnerTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SimAlarmTest : public SimRunnerTest, public ::testing::WithParamInterface<AlarmCase> {
 protected:
  std::string platform_json() override {
    // The network named here must be the one the test runs. For the first case the fault reads
    // {"event": "overcurrent", "network": "57.qnf", "after_s": 1}.
    return R"({"devices": [{"location": "0000:01:00.0", "faults": {"alarm": {"event": ")" +
           GetParam().event + R"(", "network": "57.qnf", "after_s": 1}}}]})";
  }
};

TEST_P(SimAlarmTest, ModuleAlarmReachesTheObserversAsItsStatus) {
  auto temperatures = std::make_shared<qit::DeviceTempList>();
  auto runner = make_runner(FIRST, temperatures);
  StatusLog first, second;
  runner->observe(first.observer());
  runner->observe(second.observer());
  runner->run(write_network("57.qnf").string(), "", "", 100000);
  // Waits for the trace line and not for a status, because the orange case produces none. stop()
  // then waits for observer calls under way, so the statuses are complete when they are compared.
  ASSERT_TRUE(eventually([&] { return log_.sink().contains("trace", GetParam().logged); }));
  runner->stop();

  EXPECT_EQ(first.statuses(), GetParam().statuses);
  EXPECT_EQ(second.statuses(), GetParam().statuses);
  // The notification thread adds to this list, so readers take the list's own mutex.
  std::lock_guard<std::mutex> lock(temperatures->mutex);
  if (GetParam().event == "red_temperature") {
    ASSERT_EQ(temperatures->readings.size(), 1u);
    EXPECT_EQ(temperatures->readings[0].device_id, FIRST);
    EXPECT_FALSE(temperatures->readings[0].has_power);
    // The simulation chooses the temperatures, so only their sign is checked.
    EXPECT_GT(temperatures->readings[0].average, 0);
  } else {
    EXPECT_TRUE(temperatures->readings.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Alarms, SimAlarmTest,
    ::testing::Values(
        AlarmCase{"OverCurrent",
                  "overcurrent",
                  {qit::OVERCURRENT},
                  "received 2 notification from device [0000:01:00.0]. stopping inference"},
        AlarmCase{"RedTemperature",
                  "red_temperature",
                  {qit::OVERTEMPERATURE},
                  "received 3 notification from device [0000:01:00.0]. stopping inference"},
        AlarmCase{"OrangeTemperatureReachesNone",
                  "orange_temperature",
                  {},
                  "received non-red temperature notification 1 from device [0000:01:00.0]"}),
    [](const ::testing::TestParamInfo<AlarmCase>& info) { return info.param.name; });

class SimAlarmAfterStopTest : public SimRunnerTest {
 protected:
  // Names no network, and the test counts on one alarm in each of its runs.
  std::string platform_json() override {
    return R"({"devices": [{"location": "0000:01:00.0",
                "faults": {"alarm": {"event": "overcurrent", "after_s": 1}}}]})";
  }
  // Counts the runner's own trace lines, which appear even when no observer is registered. That is
  // how the test knows an alarm came that nobody received.
  int alarms_handled() {
    int count = 0;
    for (const auto& line : log_.sink().lines()) {
      if (line.find("received 2 notification") != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(SimAlarmAfterStopTest, StopDropsTheObservers) {
  auto runner = make_runner(FIRST);
  const std::string network = write_network("108.qnf").string();
  // Declared after the runner and so destroyed before it; the last stop() has dropped both
  // observers by then.
  StatusLog dropped, registered_again;
  runner->observe(dropped.observer());
  runner->run(network, "", "", 100000);
  ASSERT_TRUE(eventually([&] { return alarms_handled() == 1; }));
  runner->stop();

  // The alarm of the next run reaches nobody: the observer went with stop().
  runner->run(network, "", "", 100000);
  // The second alarm has been handled by now, so its absence from the first log is a result and
  // not a matter of time.
  ASSERT_TRUE(eventually([&] { return alarms_handled() == 2; }));
  runner->stop();

  runner->observe(registered_again.observer());
  runner->run(network, "", "", 100000);
  ASSERT_TRUE(eventually([&] { return alarms_handled() == 3; }));
  runner->stop();

  // Of three alarms each log holds one: the first run's here and the third run's below, with the
  // second in neither.
  EXPECT_EQ(dropped.statuses(), std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
  EXPECT_EQ(registered_again.statuses(), std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
}

}  // namespace sim

}  // namespace
