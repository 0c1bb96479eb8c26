// Runs the real inference tool in a private session, the way the inference runner starts it:
// with nothing but PATH in its environment.

#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/model/process.h"
#include "sim/testing/child_process.h"
#include "sim/testing/scoped_session.h"

namespace quarvelsim {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using testing::ScopedSession;

const std::string DATA = QUARVELSIM_DATA_DIR;
const std::string BASIC = DATA + "/performance/QV100/basic_model.qnf";
const std::string DOWNSCALE =
    DATA + "/pcie_throughput/QV100/loopback128_128_512_2ch_downscale_x256_no_seq.qnf";
const std::string UPSCALE =
    DATA + "/pcie_throughput/QV100/loopback128_128_512_2ch_upscale_x256_no_seq.qnf";
const std::regex FPS_LINE("FPS: \\d+.\\d+");

std::vector<std::string> only_path() {
  return {std::string("PATH=") + std::getenv("PATH")};
}

std::vector<std::string> run_args(const std::string& network, const std::string& device,
                                  const std::string& seconds) {
  return {"quarvelrtcli", "run",     network,         "-s",   device,
          "--mode",       "hw_only", "--time-to-run", seconds};
}

// Polls `condition` for at most five real seconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> fps_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, FPS_LINE)) lines.push_back(line);
  }
  return lines;
}

// The first frames-per-second figure of the output, as the inference monitor reads it.
double first_fps(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, FPS_LINE)) return -1;
  return std::stod(match.str().substr(5));
}

// The value of `column` in the first data row of a CSV file.
double csv_value(const fs::path& path, const std::string& column) {
  std::istringstream file(read_text(path));
  std::string header, row;
  std::getline(file, header);
  std::getline(file, row);
  std::istringstream names(header), values(row);
  for (std::string name, value;
       std::getline(names, name, ',') && std::getline(values, value, ',');) {
    if (name == column) return std::stod(value);
  }
  throw std::runtime_error("no column " + column + " in " + header);
}

class QuarvelrtcliTest : public ::testing::Test {
 protected:
  // Most tests run at a high time scale; those that count seconds of output run slower, so that a
  // busy machine (or a sanitizer) does not skip through virtual seconds.
  explicit QuarvelrtcliTest(const std::string& description = "", double time_scale = 1000)
      : session_(description, time_scale) {}

  fs::path file(const std::string& name) const { return session_.dir() / name; }

  testing::Completed run(const std::vector<std::string>& args) {
    return testing::run_to_completion(args, only_path());
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::string& log = "tool.log") {
    return std::make_unique<ChildProcess>(args, only_path(), file(log));
  }

  ScopedSession session_;
};

TEST_F(QuarvelrtcliTest, BadArgumentVectorIsRefusedWithUsage) {
  const auto result =
      run({"quarvelrtcli", "run", BASIC, "-s", "0000:01:00.0", "--mode", "hw_only"});
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.output, HasSubstr("--time-to-run is required"));
  EXPECT_THAT(result.output, HasSubstr("usage: quarvelrtcli run NETWORK"));
}

TEST_F(QuarvelrtcliTest, UnknownDeviceIsAnError) {
  const auto result = run(run_args(BASIC, "0000:09:00.0", "3"));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("no device 0000:09:00.0"));
}

TEST_F(QuarvelrtcliTest, UnreadableNetworkIsAnError) {
  for (const auto& network :
       {DATA + "/missing.qnf", DATA + "/inference_difference/QV100/input.bin"}) {
    const auto result = run(run_args(network, "0000:01:00.0", "3"));
    EXPECT_EQ(result.status, 1) << network;
    EXPECT_THAT(result.output, HasSubstr(network)) << network;
    EXPECT_FALSE(session_.loaded("0000:01:00.0"));
  }
}

TEST_F(QuarvelrtcliTest, OutsideASessionThereIsNoModule) {
  const auto result =
      testing::run_to_completion({QUARVELSIM_TOOL_PATH, "run", BASIC, "-s", "0000:01:00.0",
                                  "--mode", "hw_only", "--time-to-run", "3"},
                                 std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("no accelerator platform found"));
}

class PacedToolTest : public QuarvelrtcliTest {
 protected:
  PacedToolTest() : QuarvelrtcliTest("", 100) {}
};

TEST_F(PacedToolTest, PrintsAFrameRateEverySecondAndWritesTheCsv) {
  auto args = run_args(BASIC, "0000:01:00.0", "5");
  args.insert(args.end(), {"--csv", file("run.csv").string()});
  const auto result = run(args);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_GE(fps_lines(result.output).size(), 3u)
      << result.output;  // a busy machine may skip a second
  EXPECT_NEAR(first_fps(result.output), 1327, 1327 * 0.03);
  EXPECT_NEAR(csv_value(file("run.csv"), "fps"), 1327, 1327 * 0.03);
  EXPECT_GT(csv_value(file("run.csv"), "send_rate"), 1000);
  EXPECT_GE(csv_value(file("run.csv"), "recv_rate"), 0);
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

TEST_F(PacedToolTest, RunsForItsTimeInVirtualSeconds) {
  const double start = session_.now();
  const auto real_start = std::chrono::steady_clock::now();
  const auto result = run(run_args(BASIC, "0000:01:00.0", "30"));
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  ASSERT_EQ(result.status, 0);
  std::smatch finished;
  ASSERT_TRUE(std::regex_search(result.output, finished, std::regex("finished after ([0-9.]+) s")));
  EXPECT_GE(std::stod(finished[1]), 30);
  EXPECT_LT(std::stod(finished[1]), 33);
  EXPECT_GE(session_.now() - start, 30);
  EXPECT_LT(real, 1.0);
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

TEST_F(QuarvelrtcliTest, CsvIsThereFromTheFirstSecondOn) {
  auto args = run_args(BASIC, "0000:01:00.0", "1000000");
  args.insert(args.end(), {"--csv", file("early.csv").string()});
  auto tool = start(args);
  ASSERT_TRUE(eventually([&] { return fs::exists(file("early.csv")); }));
  EXPECT_NEAR(csv_value(file("early.csv"), "fps"), 1327, 1327 * 0.03);
  EXPECT_EQ(fps_lines(read_text(file("tool.log"))).size() > 0, true);
}

TEST_F(QuarvelrtcliTest, ModuleIsLoadedWhileTheToolRuns) {
  auto tool = start(run_args(BASIC, "0000:01:00.0", "1000000"));
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  EXPECT_EQ(session_.loaded_network("0000:01:00.0"), "basic_model.qnf");
  EXPECT_FALSE(session_.loaded("0000:02:00.0"));
  const double idle_power = session_.power("0000:02:00.0");
  EXPECT_GT(session_.power("0000:01:00.0"), idle_power + 1);
}

TEST_F(QuarvelrtcliTest, LoadHeatsTheModule) {
  const double idle = session_.temperature("0000:01:00.0");
  auto tool = start(run_args(DATA + "/thermal/QV100/57.qnf", "0000:01:00.0", "1000000"));
  EXPECT_TRUE(eventually([&] { return session_.temperature("0000:01:00.0") > idle + 15; }));
  EXPECT_NEAR(session_.temperature("0000:02:00.0"), idle, 0.1);
}

class StopSignalTest : public QuarvelrtcliTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsPromptlyAndTakesItsNetworkOff) {
  auto args = run_args(BASIC, "0000:01:00.0", "1000000");
  args.insert(args.end(), {"--csv", file("stopped.csv").string()});
  auto tool = start(args);
  ASSERT_TRUE(eventually([&] { return fs::exists(file("stopped.csv")); }));
  tool->send_signal(GetParam());
  const auto status = tool->wait(5);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 128 + GetParam());
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
  EXPECT_NEAR(csv_value(file("stopped.csv"), "fps"), 1327, 1327 * 0.03);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGUSR1, SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(QuarvelrtcliTest, KilledToolLeavesNoLoadEvenBeforeItIsCollected) {
  auto tool = start(run_args(BASIC, "0000:01:00.0", "1000000"));
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  tool->send_signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !live_process_start(tool->pid()); }));  // a zombie now
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
  EXPECT_EQ(tool->wait(5), 128 + SIGKILL);
}

TEST_F(QuarvelrtcliTest, BusyModuleRefusesASecondTool) {
  auto first = start(run_args(BASIC, "0000:01:00.0", "1000000"));
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  const auto second = run(run_args(BASIC, "0000:01:00.0", "3"));
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.output, HasSubstr("busy"));
  EXPECT_TRUE(session_.loaded("0000:01:00.0"));
}

TEST_F(QuarvelrtcliTest, BothModulesTogetherMoveMoreThanTwentyGigabitsEachWay) {
  double total_send = 0;
  double total_recv = 0;
  for (const auto& [network, column] :
       {std::pair{DOWNSCALE, "send_rate"}, {UPSCALE, "recv_rate"}}) {
    std::vector<std::unique_ptr<ChildProcess>> tools;
    for (const std::string device : {"0000:01:00.0", "0000:02:00.0"}) {
      auto args = run_args(network, device, "3");
      args.insert(args.end(), {"--csv", file(device + ".csv").string()});
      tools.push_back(start(args, device + ".log"));
    }
    double total = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      ASSERT_EQ(tools[i]->wait(5), 0);
      total += csv_value(file(i == 0 ? "0000:01:00.0.csv" : "0000:02:00.0.csv"), column) / 1000;
    }
    (std::string(column) == "send_rate" ? total_send : total_recv) = total;
  }
  EXPECT_GT(total_send, 20);
  EXPECT_GT(total_recv, 20);
}

class NarrowLinkTest : public QuarvelrtcliTest {
 protected:
  NarrowLinkTest()
      : QuarvelrtcliTest(R"({"devices": [{"location": "0000:01:00.0", "link": {"width": 1}}]})") {}
};

TEST_F(NarrowLinkTest, SingleLaneModuleMovesLessThanTwentyGigabits) {
  auto args = run_args(DOWNSCALE, "0000:01:00.0", "3");
  args.insert(args.end(), {"--csv", file("x1.csv").string()});
  ASSERT_EQ(run(args).status, 0);
  EXPECT_LT(csv_value(file("x1.csv"), "send_rate") / 1000, 20);
}

class ExitingToolTest : public QuarvelrtcliTest {
 protected:
  ExitingToolTest()
      : QuarvelrtcliTest(
            R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_exits_after_s": 10}}]})",
            100) {}
};

TEST_F(ExitingToolTest, EndsEarlyWithoutAnyFrameRate) {
  const double start = session_.now();
  auto args = run_args(BASIC, "0000:01:00.0", "60");
  args.insert(args.end(), {"--csv", file("failed.csv").string()});
  const auto result = run(args);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, Not(::testing::ContainsRegex("FPS: [0-9]+.[0-9]+")));
  EXPECT_LT(session_.now() - start, 60);
  EXPECT_GE(session_.now() - start, 10);
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

class ClosedStreamsTest : public QuarvelrtcliTest {
 protected:
  ClosedStreamsTest()
      : QuarvelrtcliTest(
            R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_log_closed_streams_after_s": 5}}]})") {
  }
};

TEST_F(ClosedStreamsTest, LogsClosedStreamsAndRunsOn) {
  const auto result = run(run_args(BASIC, "0000:01:00.0", "10"));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.output, HasSubstr("closed streams"));
  EXPECT_FALSE(fps_lines(result.output).empty());
  EXPECT_THAT(result.output, HasSubstr("finished after"));
}

class StubbornToolTest : public QuarvelrtcliTest {
 protected:
  StubbornToolTest()
      : QuarvelrtcliTest(
            R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_ignores_stop": true}}]})",
            100) {}
};

TEST_F(StubbornToolTest, IgnoresTheStopSignalAndEndsWhenItsTimeIsUp) {
  auto tool = start(run_args(BASIC, "0000:01:00.0", "60"));
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  const double started = session_.now();
  tool->send_signal(SIGUSR1);
  const auto status = tool->wait(5);
  EXPECT_EQ(status, 0);
  EXPECT_GT(session_.now() - started, 40);
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

}  // namespace
}  // namespace quarvelsim
