// Runs the real inference tool in a private session, the way the inference runner starts it:
// with nothing but PATH in its environment.

#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/model/description.h"
#include "sim/model/device_state.h"
#include "sim/model/network_file.h"
#include "sim/model/process.h"
#include "sim/model/rates.h"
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

// Defined ahead of the paths below, which are built from it: constants of one source file are
// initialised from top to bottom.
const std::string DATA = QUARVELSIM_DATA_DIR;
const std::string BASIC = DATA + "/performance/QV100/basic_model.qnf";
// The tests pair this network with the CSV column send_rate and the upscale one with recv_rate, so
// each direction of the link is loaded in its own run.
const std::string DOWNSCALE =
    DATA + "/pcie_throughput/QV100/loopback128_128_512_2ch_downscale_x256_no_seq.qnf";
const std::string UPSCALE =
    DATA + "/pcie_throughput/QV100/loopback128_128_512_2ch_upscale_x256_no_seq.qnf";
// Searched for anywhere in a line, so the closing "Total FPS:" line counts as a match as well as
// the per-second lines.
const std::regex FPS_LINE("FPS: \\d+.\\d+");

// Built afresh at each call, so the tool gets PATH as it stands when it is started; through it the
// tool finds its session. PATH must be set in the test's own environment, as a null pointer cannot
// be appended to a string.
std::vector<std::string> only_path() {
  return {std::string("PATH=") + std::getenv("PATH")};
}

// `seconds` is virtual time, handed on as text. Optional arguments such as --csv are appended by
// the caller after these.
std::vector<std::string> run_args(const std::string& network, const std::string& device,
                                  const std::string& seconds) {
  return {"quarvelrtcli", "run",     network,         "-s",   device,
          "--mode",       "hw_only", "--time-to-run", seconds};
}

// Polls `condition` for at most five real seconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tried before the deadline is looked at, so one that already holds returns
  // without a sleep, and a slow condition is tried at least once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // At a time scale of 1000 this nap is a whole virtual second, so a longer one would let the
    // run move on a good way before the test reacts.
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
  // No real rate is negative, so -1 fails the comparison in the calling test instead of ending it
  // with an exception.
  if (!std::regex_search(output, match, FPS_LINE)) return -1;
  // Skips the five characters of "FPS: ", so "FPS: 1327.05" gives 1327.05.
  return std::stod(match.str().substr(5));
}

// The value of `column` in the first data row of a CSV file.
double csv_value(const fs::path& path, const std::string& column) {
  std::istringstream file(read_text(path));
  std::string header, row;
  std::getline(file, header);
  std::getline(file, row);
  std::istringstream names(header), values(row);
  // Header and row are walked in step, one cell of each at a time, and the walk ends with the
  // shorter of the two. Columns are found by name, so their order in the file does not matter.
  for (std::string name, value;
       std::getline(names, name, ',') && std::getline(values, value, ',');) {
    if (name == column) return std::stod(value);
  }
  // An empty file ends here too, since its header has no names; the header in the message shows
  // what was read.
  throw std::runtime_error("no column " + column + " in " + header);
}

// Each test gets its own fixture object and with it its own session, so loads, temperatures and
// link faults do not carry over from one test to the next. Derived fixtures differ in the platform
// description and the time scale they pass on.
class QuarvelrtcliTest : public ::testing::Test {
 protected:
  // Most tests run at a high time scale; those that count seconds of output run slower, so that a
  // busy machine (or a sanitizer) does not skip through virtual seconds.
  explicit QuarvelrtcliTest(const std::string& description = "", double time_scale = 1000)
      : session_(description, time_scale) {}

  // Logs and CSV files go into the session's folder, so the same names can be used again in other
  // tests.
  fs::path file(const std::string& name) const { return session_.dir() / name; }

  // Blocks until the tool has ended; for tests that look at the final status and the whole output.
  testing::Completed run(const std::vector<std::string>& args) {
    return testing::run_to_completion(args, only_path());
  }

  // Returns while the tool is still running, its output going to a log file. Tests that run
  // several tools at once pass a log name for each, because the default is one shared name.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::string& log = "tool.log") {
    return std::make_unique<ChildProcess>(args, only_path(), file(log));
  }

  ScopedSession session_;
};

// Argument errors are caught ahead of the search for a session and have a status of their own, 2;
// failures after that point give 1.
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

// One path does not exist, the other leads to a file that is no network. The tool reads the
// network before it creates its run, so the module must still be unloaded after the failure.
TEST_F(QuarvelrtcliTest, UnreadableNetworkIsAnError) {
  for (const auto& network :
       {DATA + "/missing.qnf", DATA + "/inference_difference/QV100/input.bin"}) {
    const auto result = run(run_args(network, "0000:01:00.0", "3"));
    EXPECT_EQ(result.status, 1) << network;
    EXPECT_THAT(result.output, HasSubstr(network)) << network;
    EXPECT_FALSE(session_.loaded("0000:01:00.0"));
  }
}

// The tool is started by its full path, because the PATH it gets here has no session's bin/
// folder. With nothing else in the environment the fallback lookup finds no session either.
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
  // At 100, one virtual second is 10 ms of real time.
  PacedToolTest() : QuarvelrtcliTest("", 100) {}
};

// Counting seconds of output needs a scale at which a busy machine still prints each of them.
class SecondsOfOutputTest : public QuarvelrtcliTest {
 protected:
  // At 10, one virtual second is 100 ms of real time.
  SecondsOfOutputTest() : QuarvelrtcliTest("", 10) {}
};

TEST_F(SecondsOfOutputTest, PrintsAFrameRateEverySecondAndWritesTheCsv) {
  auto args = run_args(BASIC, "0000:01:00.0", "5");
  args.insert(args.end(), {"--csv", file("run.csv").string()});
  const auto result = run(args);
  ASSERT_EQ(result.status, 0) << result.output;
  // Five seconds leave room for more lines than this; the lower bound allows for seconds skipped
  // on a busy machine.
  EXPECT_GE(fps_lines(result.output).size(), 3u) << result.output;
  // The tolerance of 3 % is about 40 frames per second either way.
  EXPECT_NEAR(first_fps(result.output), 1327, 1327 * 0.03);
  EXPECT_NEAR(csv_value(file("run.csv"), "fps"), 1327, 1327 * 0.03);
  // The rate columns are in Mbit/s, so this asks for more than 1 Gbit/s.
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
  // Three virtual seconds of overrun are 30 ms of real time at this scale.
  EXPECT_LT(std::stod(finished[1]), 33);
  // The run is dated from the tool's process creation, known to within a few milliseconds.
  EXPECT_GE(session_.now() - start, 30 - 0.01 * 100);
  // Thirty virtual seconds take 0.3 s at a scale of 100; the rest is room for starting and ending
  // the process.
  EXPECT_LT(real, 1.0);
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

TEST_F(QuarvelrtcliTest, CsvIsThereFromTheFirstSecondOn) {
  // A million virtual seconds are about 1000 real ones at this scale, far beyond the five that
  // `eventually` waits, so a CSV seen here was written during the run and not at its end.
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
  // The load is recorded under the network's file name, without its folder.
  EXPECT_EQ(session_.loaded_network("0000:01:00.0"), "basic_model.qnf");
  EXPECT_FALSE(session_.loaded("0000:02:00.0"));
  // The second module has no tool on it, so its power serves as the idle level to compare with.
  const double idle_power = session_.power("0000:02:00.0");
  EXPECT_GT(session_.power("0000:01:00.0"), idle_power + 1);
}

TEST_F(QuarvelrtcliTest, LoadHeatsTheModule) {
  const double idle = session_.temperature("0000:01:00.0");
  auto tool = start(run_args(DATA + "/thermal/QV100/57.qnf", "0000:01:00.0", "1000000"));
  // Five real seconds of polling are up to 5000 virtual seconds of heating at this scale.
  EXPECT_TRUE(eventually([&] { return session_.temperature("0000:01:00.0") > idle + 15; }));
  // Heat stays with the module that carries the load.
  EXPECT_NEAR(session_.temperature("0000:02:00.0"), idle, 0.1);
}

class StopSignalTest : public QuarvelrtcliTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsPromptlyAndTakesItsNetworkOff) {
  auto args = run_args(BASIC, "0000:01:00.0", "1000000");
  args.insert(args.end(), {"--csv", file("stopped.csv").string()});
  auto tool = start(args);
  // The CSV shows that the run has started and reported. A signal sent earlier could end the
  // process by default action before the tool takes signals itself, leaving no CSV to check.
  ASSERT_TRUE(eventually([&] { return fs::exists(file("stopped.csv")); }));
  tool->send_signal(GetParam());
  const auto status = tool->wait(5);
  ASSERT_TRUE(status) << "still running";
  // The tool takes its network off first and then raises the same signal on itself with the
  // default action. `wait` reports such a death as 128 plus the signal number, 143 for SIGTERM.
  EXPECT_EQ(*status, 128 + GetParam());
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
  EXPECT_NEAR(csv_value(file("stopped.csv"), "fps"), 1327, 1327 * 0.03);
}

// A stopped run still ends its output with the whole run's rate, on a line of its own.
TEST_P(StopSignalTest, EndsItsOutputWithTheWholeRunsRate) {
  auto args = run_args(BASIC, "0000:01:00.0", "1000000");
  args.insert(args.end(), {"--csv", file("stopped.csv").string()});
  auto tool = start(args);
  ASSERT_TRUE(eventually([&] { return fs::exists(file("stopped.csv")); }));
  tool->send_signal(GetParam());
  ASSERT_EQ(tool->wait(5), 128 + GetParam());
  const std::string output = read_text(file("tool.log"));
  std::smatch summary;
  // The pattern ends with a newline and the end of the text, so the summary has to be the last
  // thing printed, even when a signal cut the run short.
  ASSERT_TRUE(std::regex_search(output, summary,
                                std::regex("finished after [0-9.]+ s\\. Total FPS: ([0-9.]+)\n$")))
      << output;
  // Summary and CSV must give the same whole-run figure; the margin covers the rounding of printed
  // digits.
  EXPECT_NEAR(std::stod(summary[1]), csv_value(file("stopped.csv"), "fps"), 0.01);
  EXPECT_NEAR(std::stod(summary[1]), 1327, 1327 * 0.03);
}

// The name generator yields USR1, TERM and INT, which keeps test names readable and free of
// characters that GoogleTest does not accept in them.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGUSR1, SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(QuarvelrtcliTest, KilledToolLeavesNoLoadEvenBeforeItIsCollected) {
  auto tool = start(run_args(BASIC, "0000:01:00.0", "1000000"));
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  // SIGKILL cannot be caught, so the tool has no chance to take its network off; the session has
  // to notice that the process is gone.
  tool->send_signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !live_process_start(tool->pid()); }));  // a zombie now
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
  // Collected last on purpose: an earlier `wait` would remove the zombie, and the check above
  // would no longer cover a dead process that its parent has not yet collected.
  EXPECT_EQ(tool->wait(5), 128 + SIGKILL);
}

TEST_F(QuarvelrtcliTest, BusyModuleRefusesASecondTool) {
  auto first = start(run_args(BASIC, "0000:01:00.0", "1000000"));
  // The second tool starts once the first holds the module; otherwise it would be open which of
  // them is refused.
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  const auto second = run(run_args(BASIC, "0000:01:00.0", "3"));
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.output, HasSubstr("busy"));
  // The refused tool must not clear the load of the one that holds the module.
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
    // Both tools are running before the first wait, so their loads overlap and the sum is what the
    // modules move side by side. Dividing by 1000 turns Mbit/s into Gbit/s.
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

// The throughput test's sequence: start the tool on every module, read each CSV once its tool
// has ended (a tool waits a moment for tools started beside it before it closes its account)
// and start the next network on the same modules at once; at the demo's time scale too.
class ThroughputSequenceTest : public QuarvelrtcliTest,
                               public ::testing::WithParamInterface<double> {
 protected:
  ThroughputSequenceTest() : QuarvelrtcliTest("", GetParam()) {}
};

// Three rounds of two networks put six runs on each module back to back. The next pair is started
// as soon as both tools have ended, with no pause, so a load that outlived its process would make
// the next tool fail as busy.
TEST_P(ThroughputSequenceTest, CsvIsReadyAndTheModuleFreeOnceTheToolEnded) {
  const std::vector<std::string> devices = {"0000:01:00.0", "0000:02:00.0"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [network, column] :
         {std::pair{DOWNSCALE, "send_rate"}, {UPSCALE, "recv_rate"}}) {
      // Round and column go into the file names, such as "0-send_rate", so a CSV left from an
      // earlier step cannot pass for this one's.
      const std::string step = std::to_string(round) + "-" + column;
      std::vector<std::unique_ptr<ChildProcess>> tools;
      for (const auto& device : devices) {
        auto args = run_args(network, device, "3");
        args.insert(args.end(), {"--csv", file(device + step + ".csv").string()});
        tools.push_back(start(args, device + step + ".log"));
      }
      // None is refused because the previous network still ran on its module.
      for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string log = devices[i] + step + ".log";
        ASSERT_EQ(tools[i]->wait(5), 0) << log << ": " << read_text(file(log));
        // 10 Gbit/s for each module, half of the 20 that the pair has to exceed together.
        EXPECT_GT(csv_value(file(devices[i] + step + ".csv"), column), 10000) << devices[i] << step;
      }
    }
  }
}

// At 100 a 3-second run is 30 ms of real time, less than a process start takes on a busy
// machine beside the rest of the suite.
INSTANTIATE_TEST_SUITE_P(TimeScales, ThroughputSequenceTest, ::testing::Values(20.0, 50.0),
                         [](const auto& info) {
                           // The cast drops the decimal point, which may not appear in a test
                           // name: 20.0 becomes "Scale20".
                           return "Scale" + std::to_string(int(info.param));
                         });

// Two modules loading one direction together never move more than the host's budget, whenever
// each starts and ends: what they moved together is what the budget allows while both ran plus
// what each link carries while it ran alone.
class HostBudgetTest : public QuarvelrtcliTest, public ::testing::WithParamInterface<double> {
 protected:
  HostBudgetTest() : QuarvelrtcliTest("", GetParam()) {}

  // The stretch of virtual time the module's last load lasted.
  std::pair<double, double> last_load(const std::string& device) {
    const DeviceState state =
        device_state_from_json(read_text(session_.dir() / "devices" / (device + ".json")));
    if (state.past_loads.empty()) throw std::runtime_error("no load ended on " + device);
    return {state.past_loads.back().started_at, state.past_loads.back().ended_at};
  }
};

TEST_P(HostBudgetTest, ModulesLoadingOneDirectionShareTheBudget) {
  // The same description as the fixture's session was given, so the budget and link speed worked
  // out here are those the tools run under.
  const PlatformDescription platform = parse_description("");
  const double budget = platform.host.pcie_budget_mbps;
  const double link =
      usable_link_mbps(platform.devices[0].link.speed, platform.devices[0].link.width);
  // The test means something only if two full links exceed the budget; otherwise neither module
  // would be slowed by the other.
  ASSERT_GT(2 * link, budget);
  // About two real seconds at a time scale of 1, one at 100.
  const std::string seconds = GetParam() < 10 ? "2" : "100";
  const std::vector<std::string> devices = {"0000:01:00.0", "0000:02:00.0"};
  for (const auto& [network, column] :
       {std::pair{DOWNSCALE, "send_rate"}, {UPSCALE, "recv_rate"}}) {
    std::vector<std::unique_ptr<ChildProcess>> tools;
    for (const auto& device : devices) {
      auto args = run_args(network, device, seconds);
      args.insert(args.end(), {"--csv", file(device + column + ".csv").string()});
      tools.push_back(start(args, device + column + ".log"));
    }
    // Both tools must have ended before the files are read, as each account depends on when the
    // other load started and stopped.
    for (auto& tool : tools) ASSERT_EQ(tool->wait(10), 0);
    double moved = 0;  // Mbit
    for (const auto& device : devices) {
      const fs::path csv = file(device + column + ".csv");
      // Average rate times duration gives back the amount moved, whatever shares of the run were
      // spent alone and together.
      moved += csv_value(csv, column) * csv_value(csv, "seconds");
    }
    const auto [start1, end1] = last_load(devices[0]);
    const auto [start2, end2] = last_load(devices[1]);
    // Loads from 0 to 100 and from 4 to 104 overlap for 100 - 4 = 96 seconds, which leaves 100 +
    // 100 - 2 * 96 = 8 seconds alone. The maximum with 0 keeps loads that do not overlap from
    // giving a negative time.
    const double together = std::max(0.0, std::min(end1, end2) - std::max(start1, start2));
    const double alone = (end1 - start1) + (end2 - start2) - 2 * together;
    // Makes sure that sharing was really exercised: for runs of 100 seconds, at least 80 must
    // overlap.
    EXPECT_GT(together, std::stod(seconds) * 0.8) << column;
    EXPECT_NEAR(moved, budget * together + link * alone, moved * 0.01) << column;
  }
}

INSTANTIATE_TEST_SUITE_P(TimeScales, HostBudgetTest, ::testing::Values(1.0, 100.0),
                         [](const auto& info) {
                           return "Scale" + std::to_string(int(info.param));
                         });

TEST_F(QuarvelrtcliTest, TwoToolsGivenTheSameCsvNeverClash) {
  std::vector<std::unique_ptr<ChildProcess>> tools;
  for (const std::string device : {"0000:01:00.0", "0000:02:00.0"}) {
    auto args = run_args(BASIC, device, "300");
    args.insert(args.end(), {"--csv", file("same.csv").string()});
    tools.push_back(start(args, device + ".log"));
  }
  for (const std::string device : {"0000:01:00.0", "0000:02:00.0"}) {
    // The tools were started in the order of this list, so the front one belongs to `device`;
    // removing it moves the next one up.
    EXPECT_EQ(tools.front()->wait(10), 0) << read_text(file(device + ".log"));
    tools.erase(tools.begin());
  }
  // Whichever tool wrote last, the file must hold one complete header and row and not a mixture of
  // two.
  EXPECT_NEAR(csv_value(file("same.csv"), "fps"), 1327, 1327 * 0.03);
  // Neither tool may leave a file with ".partial" in its name beside the CSV in the session's
  // folder.
  for (const auto& entry : fs::directory_iterator(session_.dir())) {
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
  }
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
  // With a single lane the network that loads the sending direction stays below the 20 Gbit/s
  // asked of two healthy modules together.
  EXPECT_LT(csv_value(file("x1.csv"), "send_rate") / 1000, 20);
}

// A marginal link: errors counted while the tool loads the module, and a link that retrains to
// a single Gen 1 lane half way through the first run.
class MarginalLinkTest : public QuarvelrtcliTest {
 protected:
  MarginalLinkTest()
      : QuarvelrtcliTest(R"({"devices": [{"location": "0000:01:00.0", "faults": {
            "aer_correctable_per_min": 5, "port_aer_correctable_per_min": 7,
            "aer_nonfatal_after_s": 30, "aer_fatal_after_s": {"after_s": 1, "network": "other.qnf"},
            "link_retrains_after_s": {"after_s": 50, "speed": "2.5 GT/s PCIe", "width": 1}}}]})",
                         100) {}

  // Reads name and value pairs from a counter file of the given PCI function and returns the value
  // whose name starts with TOTAL_ERR_. The value stays text, so "none" for a file without a total
  // shows up plainly in a failed comparison.
  std::string total(const std::string& function, const std::string& file) const {
    std::istringstream lines(read_text(session_.dir() / "pci/devices" / function / file));
    for (std::string name, value; lines >> name >> value;) {
      if (name.rfind("TOTAL_ERR_", 0) == 0) return value;
    }
    return "none";
  }
};

TEST_F(MarginalLinkTest, CountsErrorsUnderLoadAndRunsSlowerOnceRetrained) {
  const PlatformDescription healthy =
      parse_description(R"({"devices": [{"location": "0000:01:00.0"}]})");
  const DeviceDescription& device = healthy.devices.at(0);
  // A copy of the healthy module with the speed and width that the fault sets, so the expected
  // slow rate comes from the same model as the fast one.
  DeviceDescription narrow = device;
  narrow.link.speed = "2.5 GT/s PCIe";
  narrow.link.width = 1;
  const NetworkFile network = read_network_file(BASIC);
  const double fast = standalone_rates(network, device).fps;
  const double slow = standalone_rates(network, narrow).fps;
  // If the two rates lay close together, their average could not be told from a run that never
  // slowed down.
  ASSERT_LT(slow, fast / 2);

  auto args = run_args(BASIC, "0000:01:00.0", "100");
  args.insert(args.end(), {"--csv", file("run.csv").string()});
  ASSERT_EQ(run(args).status, 0);
  // The link retrains 50 s into a 100 s run, so each rate holds for half of it. With rates of 1000
  // and 400 the whole run would average 700.
  EXPECT_NEAR(csv_value(file("run.csv"), "fps"), (fast + slow) / 2, (fast + slow) / 2 * 0.03);
  // 100 s of load: 8.3 errors at the module, 11.7 at the port.
  EXPECT_EQ(total("0000:01:00.0", "aer_dev_correctable"), "8");
  // Only whole errors are counted: 7 per minute over 100 s is 11.7, which reads as 11, just as 8.3
  // reads as 8 above.
  EXPECT_EQ(total("0000:00:01.0", "aer_dev_correctable"), "11");
  // Due after 30 s, so it falls within this run, and it is counted once however long the load goes
  // on.
  EXPECT_EQ(total("0000:01:00.0", "aer_dev_nonfatal"), "1");
  EXPECT_EQ(total("0000:01:00.0", "aer_dev_fatal"), "0");  // only in runs of another network
  EXPECT_EQ(read_text(session_.dir() / "pci/devices/0000:01:00.0/current_link_speed"),
            "2.5 GT/s PCIe\n");

  // The next run finds the link retrained from its start.
  const auto again = run(run_args(BASIC, "0000:01:00.0", "3"));
  ASSERT_EQ(again.status, 0);
  // The very first figure is already the slow one, because the retrained link stays with the
  // module after the tool has ended.
  EXPECT_NEAR(first_fps(again.output), slow, slow * 0.03);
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
  // Not even the figure that a run reports at its start may appear, nor a closing total.
  EXPECT_THAT(result.output, Not(::testing::ContainsRegex("FPS: [0-9]+.[0-9]+")));
  EXPECT_LT(session_.now() - start, 60);
  // The fault is due at 10 s; 10 ms of doubt about the creation time is one virtual second at this
  // scale, so 9 is accepted.
  EXPECT_GE(session_.now() - start, 10 - 0.01 * 100);  // dated from the process's creation
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

// Faults aimed at one network: the ladder's other networks run normally.
class NetworkTargetedFaultTest : public QuarvelrtcliTest {
 protected:
  // Each fault names a different network file on the same module, so one session can show both a
  // run that is hit and a run that is spared.
  NetworkTargetedFaultTest()
      : QuarvelrtcliTest(R"({"devices": [{"location": "0000:01:00.0", "faults": {
            "tool_exits_after_s": {"after_s": 2, "network": "96.qnf"},
            "tool_log_closed_streams_after_s": {"after_s": 1, "network": "77.qnf"},
            "tool_ignores_stop": {"network": "108.qnf"}}}]})",
                         100) {}

  static std::string rung(const std::string& stem) {
    return DATA + "/overcurrent/QV100/" + stem + ".qnf";
  }
};

TEST_F(NetworkTargetedFaultTest, OnlyTheNamedNetworkMisbehaves) {
  const auto healthy = run(run_args(rung("67"), "0000:01:00.0", "3"));
  EXPECT_EQ(healthy.status, 0);
  EXPECT_THAT(healthy.output, Not(HasSubstr("closed streams")));
  EXPECT_FALSE(fps_lines(healthy.output).empty());

  // The fault is due after 1 s of a 3 s run, and the tool must still end normally.
  const auto closing = run(run_args(rung("77"), "0000:01:00.0", "3"));
  EXPECT_EQ(closing.status, 0);
  EXPECT_THAT(closing.output, HasSubstr("closed streams"));

  // Thirty seconds are asked for and the fault is due after 2, so the run is cut short well before
  // its time is up.
  const auto exiting = run(run_args(rung("96"), "0000:01:00.0", "30"));
  EXPECT_EQ(exiting.status, 1);
  EXPECT_TRUE(fps_lines(exiting.output).empty()) << exiting.output;
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

TEST_F(NetworkTargetedFaultTest, OnlyTheNamedNetworkIgnoresTheStopSignal) {
  for (const auto& [stem, stops] : {std::pair{"67", true}, {"108", false}}) {
    auto tool = start(run_args(rung(stem), "0000:01:00.0", "1000000"), std::string(stem) + ".log");
    // A loaded module shows that the tool has set up its signals, which it does before creating
    // the run. Any earlier, SIGUSR1 would by default end even the tool that is meant to ignore it.
    ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
    tool->send_signal(SIGUSR1);
    // An empty result means that the tool was still running when the wait ran out, which is
    // expected of the network named in the fault.
    const auto status = tool->wait(0.5);
    EXPECT_EQ(status.has_value(), stops) << stem;
    // The fault covers SIGUSR1 alone; SIGTERM is still taken by the run and ends it.
    if (!stops) tool->send_signal(SIGTERM);
    EXPECT_TRUE(tool->wait(5)) << stem;
  }
}

class ClosedStreamsTest : public QuarvelrtcliTest {
 protected:
  ClosedStreamsTest()
      : QuarvelrtcliTest(
            R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_log_closed_streams_after_s": 5}}]})") {
  }
};

TEST_F(ClosedStreamsTest, LogsClosedStreamsAndRunsOn) {
  // Ten seconds reach past the fault at 5, so the closing summary shows that the run went on after
  // the message.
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
  // The run is dated from the tool's creation, which comes after this, however slowly it starts.
  const double before_start = session_.now();
  auto tool = start(run_args(BASIC, "0000:01:00.0", "60"));
  // Wait for the load before signalling: by then SIGUSR1 is already set to be ignored, while
  // during start-up it would still end the process.
  ASSERT_TRUE(eventually([&] { return session_.loaded("0000:01:00.0"); }));
  tool->send_signal(SIGUSR1);
  const auto status = tool->wait(5);
  // Time up counts as a normal end with status 0. Had the signal ended the tool, this would be 128
  // plus its number; a tool still running gives an empty value, which fails as well.
  EXPECT_EQ(status, 0);
  // One virtual second below the 60 asked for, which is 10 ms of real time, allows for the
  // uncertainty of the creation time.
  EXPECT_GT(session_.now() - before_start, 59);
  EXPECT_FALSE(session_.loaded("0000:01:00.0"));
}

}  // namespace
}  // namespace quarvelsim
