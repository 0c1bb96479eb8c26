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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inference/fake_devices.h"
#include "inference/infer_runner_monitor.h"
#include "inference/log_capture.h"

namespace fs = std::filesystem;

namespace {

using qit::InferRunner;
using qit::InferRunSubscriptionStatus;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text` that start with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

void wait_until_ended(InferRunner& runner) {
  while (runner.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs every test in a fresh working directory (the runner writes its log there), with PATH
// restored afterwards and no child left behind.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qit_runner_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    const char* path = std::getenv("PATH");
    if (path != nullptr) old_path_ = path;
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  qit::testing::LogCapture log_;
  fs::path dir_;
  fs::path old_cwd_;
  std::string old_path_;
};

// The runner started on a probe that reports its arguments, environment and descriptors, over
// a fake device whose alarms the test raises.
class RunnerProbeTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    fs::create_symlink(QIT_TOOL_PROBE, bin_ / "quarvelrtcli");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }

  std::unique_ptr<InferRunner> make_runner(
      qit::InferMode mode = qit::InferMode::hw_only,
      std::shared_ptr<qit::DeviceTempList> temperatures = nullptr) {
    return std::make_unique<InferRunner>(device_, std::move(temperatures), mode);
  }

  // Runs the probe for `ms` milliseconds and returns the log once it has ended.
  std::string run_to_end(InferRunner& runner, const std::string& network = "/data/nets/57.qnf",
                         const std::string& input_files = "", const std::string& csv = "") {
    runner.run(network, input_files, csv, "0");
    wait_until_ended(runner);
    return read_file(runner.get_infer_output_path());
  }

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
  EXPECT_EQ(runner->get_infer_output_path(), ".0000:01:00.0-57.qnf(hw_only).log");
  EXPECT_EQ(lines_after(log, "arg: "),
            (std::vector<std::string>{"quarvelrtcli", "run", "/data/nets/57.qnf", "-s",
                                      "0000:01:00.0", "--mode", "hw_only", "--time-to-run", "0"}));
  EXPECT_TRUE(log_.sink().contains(
      "trace",
      "[0000:01:00.0] running quarvelrtcli run /data/nets/57.qnf -s 0000:01:00.0 "
      "--mode hw_only --time-to-run 0 "));
}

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
  ASSERT_GE(leaky, 3);
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  ::close(leaky);

  EXPECT_EQ(lines_after(log, "env: "),
            std::vector<std::string>{"PATH=" + std::string(getenv("PATH"))});
  EXPECT_EQ(lines_after(log, "fd: "), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_NE(log.find("probe stderr\n"), std::string::npos);
}

TEST_F(RunnerProbeTest, EachRunTruncatesItsLog) {
  auto runner = make_runner();
  {
    std::ofstream stale(".0000:01:00.0-57.qnf(hw_only).log");
    for (int i = 0; i < 1000; ++i) stale << "line of an earlier run\n";
  }
  const std::string log = run_to_end(*runner);
  EXPECT_EQ(log.find("earlier run"), std::string::npos);
  EXPECT_EQ(log.rfind("arg: quarvelrtcli", 0), 0u);
}

TEST_F(RunnerProbeTest, SearchesEveryPathDirectoryInOrder) {
  const fs::path empty = dir_ / "empty";
  const fs::path not_executable = dir_ / "not_executable";
  fs::create_directory(empty);
  fs::create_directory(not_executable);
  std::ofstream(not_executable / "quarvelrtcli") << "not a program";
  ::setenv("PATH", (empty.string() + ":" + not_executable.string() + ":" + bin_.string()).c_str(),
           1);

  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  EXPECT_EQ(lines_after(log, "arg: ").size(), 9u) << log;
}

TEST_F(RunnerProbeTest, ToolNotOnPathIsReportedInTheLog) {
  ::setenv("PATH", (dir_ / "nowhere").c_str(), 1);
  auto runner = make_runner();
  const std::string log = run_to_end(*runner);
  EXPECT_EQ(log, "execvpe: No such file or directory\nerrno: 2\n");
  qit::InferRunnerMonitor monitor(std::shared_ptr<InferRunner>(std::move(runner)));
  EXPECT_TRUE(monitor.is_infer_failed());
}

TEST_F(RunnerProbeTest, ToolThatCannotBeExecutedReportsPermission) {
  const fs::path not_executable = dir_ / "not_executable";
  fs::create_directory(not_executable);
  std::ofstream(not_executable / "quarvelrtcli") << "not a program";
  ::setenv("PATH", not_executable.c_str(), 1);
  auto runner = make_runner();
  EXPECT_EQ(run_to_end(*runner), "execvpe: Permission denied\nerrno: 13\n");
}

std::string path_of_length(const fs::path& first, std::size_t length) {
  std::string path = first.string() + ":/";
  path += std::string(length - path.size(), 'p');
  return path;
}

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
  std::fputs("\n", stdout);
  std::fflush(stdout);
  EXPECT_EQ(log, "PATH is too long\n");
}

TEST_F(RunnerProbeTest, MissingPathEndsTheChildWithoutTheTool) {
  ::unsetenv("PATH");
  auto runner = make_runner();
  EXPECT_EQ(run_to_end(*runner), "PATH is not set\n");
}

TEST_F(RunnerProbeTest, StopAndIsRunningBeforeAnyRunSignalNothing) {
  static std::atomic<int> usr1_received;
  usr1_received = 0;
  struct sigaction count {
  }, previous{};
  count.sa_handler = [](int) { ++usr1_received; };
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &previous), 0);

  auto runner = make_runner();
  EXPECT_FALSE(runner->is_running());
  runner->stop();
  EXPECT_FALSE(runner->is_running());
  EXPECT_EQ(runner->get_infer_output_path(), "");
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(usr1_received, 0);
}

TEST_F(RunnerProbeTest, StopSignalsItsChildAndCollectsIt) {
  auto runner = make_runner();
  runner->run("57.qnf", "", "", "600000");
  EXPECT_TRUE(runner->is_running());
  runner->stop();
  EXPECT_FALSE(runner->is_running());
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  const int error = errno;
  EXPECT_EQ(left, -1);
  EXPECT_EQ(error, ECHILD);
  EXPECT_EQ(read_file(runner->get_infer_output_path()).find("probe done"), std::string::npos);
}

// Alarms

class RunnerAlarmTest : public RunnerProbeTest {
 protected:
  void SetUp() override {
    RunnerProbeTest::SetUp();
    runner_ = make_runner(qit::InferMode::hw_only, temperatures_);
    runner_->observe([this](InferRunSubscriptionStatus status) { first_.push_back(status); });
    runner_->observe([this](InferRunSubscriptionStatus status) { second_.push_back(status); });
    runner_->run("57.qnf", "", "", "600000");
  }
  void TearDown() override {
    runner_->stop();
    RunnerProbeTest::TearDown();
  }

  std::shared_ptr<qit::DeviceTempList> temperatures_ = std::make_shared<qit::DeviceTempList>();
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
  EXPECT_EQ(reading.average, 112.0f);
  EXPECT_EQ(reading.device_id, "0000:01:00.0");
  EXPECT_FALSE(reading.has_power);
  EXPECT_EQ(reading.power, 0.0f);
  EXPECT_EQ(reading.current, 0.0f);
  EXPECT_TRUE(log_.sink().contains(
      "trace",
      "received red temperature notification from device [0000:01:00.0]. ts0: 111.5 ts1: 112.5"));
  EXPECT_TRUE(log_.sink().contains(
      "trace", "received 3 notification from device [0000:01:00.0]. stopping inference"));
}

TEST_F(RunnerAlarmTest, OrangeTemperatureReachesNoObserver) {
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM,
        quarvelrt::QUARVEL_TEMPERATURE_ZONE_ORANGE, 90, 91);
  EXPECT_TRUE(first_.empty());
  EXPECT_TRUE(temperatures_->readings.empty());
  EXPECT_TRUE(log_.sink().contains(
      "trace", "received non-red temperature notification 1 from device [0000:01:00.0]"));
}

TEST_F(RunnerAlarmTest, OverCurrentAndOtherAlarmsBecomeTheirStatuses) {
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(first_, std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
  EXPECT_TRUE(temperatures_->readings.empty());
}

TEST_F(RunnerAlarmTest, AlarmAfterStopReachesNoObserverUntilObservedAgain) {
  runner_->stop();
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_TRUE(first_.empty());
  EXPECT_TRUE(second_.empty());

  std::vector<InferRunSubscriptionStatus> later;
  runner_->observe([&](InferRunSubscriptionStatus status) { later.push_back(status); });
  raise(quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM);
  EXPECT_EQ(later, std::vector<InferRunSubscriptionStatus>{qit::OVERCURRENT});
  EXPECT_TRUE(first_.empty());
}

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
  for (int i = 0; i < 200; ++i) runner_->observe([&](InferRunSubscriptionStatus) { ++seen; });
  notifications.join();
  EXPECT_GT(seen, 0);
  first_.clear();
  second_.clear();
}

TEST(InferRunnerDeathTest, RefusedAlarmSubscriptionEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qit::testing::LogCapture log;
        auto device = std::make_shared<qit::testing::FakeDevice>();
        device->runtime->refusals[quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM] =
            quarvelrt::QUARVEL_INVALID_OPERATION;
        InferRunner runner(device, nullptr, qit::InferMode::hw_only);
        runner.run("57.qnf", "", "", "1");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
