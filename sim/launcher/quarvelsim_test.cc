// Runs the real launcher, as a user or the demo does.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/launcher/launcher_options.h"
#include "sim/model/device_state.h"
#include "sim/model/session.h"
#include "sim/testing/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarvelsim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;
using testing::run_to_completion;

const std::string BASIC = std::string(QUARVELSIM_DATA_DIR) + "/performance/QV100/basic_model.qnf";

// Each test starts the built launcher binary as a separate process and judges it by its exit
// status, its output and the files it leaves under a folder of the test's own.
class QuarvelsimTest : public ::testing::Test {
 protected:
  // Runs `quarvelsim [launcher_args] -- sh -c script`.
  testing::Completed launch(std::vector<std::string> launcher_args, const std::string& script) {
    std::vector<std::string> argv = {QUARVELSIM_LAUNCHER_PATH};
    argv.insert(argv.end(), launcher_args.begin(), launcher_args.end());
    argv.insert(argv.end(), {"--", "sh", "-c", script});
    return run_to_completion(argv, std::nullopt);
  }

  // The unnamed stream is closed at the end of its statement, so the text is on disk before the
  // launcher opens it. A second call in one test overwrites the first file.
  fs::path write_platform(const std::string& text) {
    const fs::path path = dir_ / "platform.json";
    std::ofstream(path) << text;
    return path;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ is read from this
  // one.
  qit::testing::TempDir temp_{"quarvelsim-launcher-test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(QuarvelsimTest, ExitsWithTheCommandsStatus) {
  EXPECT_EQ(launch({}, "exit 0").status, 0);
  EXPECT_EQ(launch({}, "exit 7").status, 7);
  // $$ is the shell's own pid, so the command dies of the signal and the launcher reports 128 + 15
  // = 143.
  EXPECT_EQ(launch({}, "kill -TERM $$").status, 128 + SIGTERM);
}

TEST_F(QuarvelsimTest, CommandRunsInTheSessionWithTheToolFirstOnPath) {
  const auto result = launch(
      {}, "echo \"session=$QUARVELSIM_SESSION\"; echo \"path=$PATH\"; command -v quarvelrtcli");
  ASSERT_EQ(result.status, 0);
  // "session=" is 8 characters long, so the folder name runs from index 8 to the first newline.
  const std::string session = result.output.substr(8, result.output.find('\n') - 8);
  // The colon after bin shows that the caller's PATH is kept behind the session's folder.
  EXPECT_THAT(result.output, HasSubstr("path=" + session + "/bin:"));
  EXPECT_THAT(result.output, HasSubstr(session + "/bin/quarvelrtcli"));
  EXPECT_FALSE(fs::exists(session)) << "a temporary session is removed";
}

TEST_F(QuarvelsimTest, RunsTheToolOnTheDefaultHostAndLeavesItsLogAndCsv) {
  // The tool's output is redirected by the shell inside the session, so both files land in dir_
  // and outlive the temporary session.
  const std::string script =
      "cd " + dir_.string() + " && quarvelrtcli run " + BASIC +
      " -s 0000:02:00.0 --mode streaming --time-to-run 3 --csv out.csv > out.log 2>&1";
  ASSERT_EQ(launch({"--time-scale", "200"}, script).status, 0);
  EXPECT_THAT(read_text(dir_ / "out.log"), ::testing::ContainsRegex("FPS: [0-9]+\\.[0-9]+"));
  EXPECT_THAT(read_text(dir_ / "out.csv"), HasSubstr("fps,send_rate,recv_rate"));
}

// Naming the folder with --session stops the launcher from removing it, which lets the test read
// the session's files after the launcher has exited.
TEST_F(QuarvelsimTest, KeptSessionShowsTheModulesStateAfterwards) {
  const fs::path session = dir_ / "kept";
  const std::string script = "quarvelrtcli run " + BASIC +
                             " -s 0000:01:00.0 --mode hw_only --time-to-run 2 >/dev/null && "
                             "echo 0 > /dev/null";
  ASSERT_EQ(launch({"--time-scale", "500", "--session", session.string()}, script).status, 0);
  ASSERT_TRUE(fs::exists(session / "clock.json"));
  const DeviceState state =
      device_state_from_json(read_text(session / "devices" / "0000:01:00.0.json"));
  EXPECT_TRUE(state.throttling);
  // The run has ended, so no load may be left in the state file, although throttling is still
  // expected to be set.
  EXPECT_FALSE(state.load);
  EXPECT_EQ(read_text(session / "pci" / "devices" / "0000:01:00.0" / "current_link_width"), "4\n");
}

// Three runs cover the order of precedence: the file alone gives 7, the option beats the file with
// 300, and with neither the default is 1. Each has its own session folder, so no clock is read
// from another run.
TEST_F(QuarvelsimTest, TimeScaleOptionOverridesTheDescription) {
  const fs::path platform = write_platform(R"({"time_scale": 7})");
  ASSERT_EQ(
      launch({"--platform", platform.string(), "--session", (dir_ / "a").string()}, "true").status,
      0);
  EXPECT_EQ(read_session_clock(dir_ / "a").time_scale, 7);
  ASSERT_EQ(launch({"--platform", platform.string(), "--time-scale", "300", "--session",
                    (dir_ / "b").string()},
                   "true")
                .status,
            0);
  EXPECT_EQ(read_session_clock(dir_ / "b").time_scale, 300);
  ASSERT_EQ(launch({"--session", (dir_ / "c").string()}, "true").status, 0);
  EXPECT_EQ(read_session_clock(dir_ / "c").time_scale, 1);
}

// Only the width of the link is given, so the rest of the device comes from defaults. The script
// reads the tree from inside, as this session is removed when the launcher ends.
TEST_F(QuarvelsimTest, PlatformDescriptionShapesTheTree) {
  const fs::path platform =
      write_platform(R"({"devices": [{"location": "0000:04:00.0", "link": {"width": 2}}]})");
  const auto result =
      launch({"--platform", platform.string()},
             "ls \"$QUARVELSIM_SESSION/pci/devices\"; cat \"$QUARVELSIM_SESSION/pci/devices/"
             "0000:04:00.0/current_link_width\"");
  EXPECT_EQ(result.status, 0);
  // The module's entry and that of the port above it, as on a real host.
  EXPECT_EQ(result.output, "0000:00:04.0\n0000:04:00.0\n2\n");
}

// "-1" is taken as the value of --time-scale although it starts with a dash, so the refusal is
// about the number and not about an unknown option. Status 2 sets a bad command line apart from
// later failures, which give 1.
TEST_F(QuarvelsimTest, BadCommandLineIsRefusedWithUsage) {
  const auto result =
      run_to_completion({QUARVELSIM_LAUNCHER_PATH, "--time-scale", "-1", "true"}, std::nullopt);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.output, HasSubstr("--time-scale needs a positive number"));
  EXPECT_THAT(result.output, HasSubstr("usage: quarvelsim"));
}

TEST_F(QuarvelsimTest, HelpPrintsTheUsageAndRunsNothing) {
  const auto result = run_to_completion({QUARVELSIM_LAUNCHER_PATH, "-h"}, std::nullopt);
  EXPECT_EQ(result.status, 0);
  // Comparing the whole output shows that nothing else was printed.
  EXPECT_EQ(result.output, std::string(quarvelsim::LAUNCHER_USAGE) + "\n");
}

TEST_F(QuarvelsimTest, BadPlatformDescriptionIsRefused) {
  const fs::path platform = write_platform(R"({"devices": [{"location": "nowhere"}]})");
  const auto result = launch({"--platform", platform.string()}, "true");
  EXPECT_EQ(result.status, 1);
  // The message must carry the full path of the faulty key, with its index in the list.
  EXPECT_THAT(result.output, HasSubstr("devices[0].location"));
  // Here the file cannot be opened at all, which fails before any parsing but gives the same
  // status.
  EXPECT_EQ(launch({"--platform", (dir_ / "missing.json").string()}, "true").status, 1);
}

// The launcher's own setup succeeds here. The forked child fails to exec, prints the message and
// exits with 127, which the launcher passes on like any other exit status.
TEST_F(QuarvelsimTest, CommandThatCannotRunIsReported) {
  const auto result =
      run_to_completion({QUARVELSIM_LAUNCHER_PATH, "--", "/no/such/program"}, std::nullopt);
  EXPECT_EQ(result.status, 127);
  EXPECT_THAT(result.output, HasSubstr("cannot run /no/such/program"));
}

TEST_F(QuarvelsimTest, ForwardsTerminationToTheCommand) {
  // The script creates this file only after setting its trap. Without waiting for it, the signal
  // could arrive before the trap exists and kill the shell.
  const fs::path marker = dir_ / "started";
  // The shell runs a trap only once its current foreground command ends, so the short sleeps keep
  // the reaction quick.
  testing::ChildProcess launcher({QUARVELSIM_LAUNCHER_PATH, "--", "sh", "-c",
                                  "trap 'echo got-term; exit 9' TERM; touch " + marker.string() +
                                      "; while :; do sleep 0.01; done"},
                                 std::nullopt, dir_ / "out.log");
  // Bounds the wait, so a launcher that never gets going cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  launcher.send_signal(SIGTERM);
  // 9 is the trap's own exit code; a shell killed by the signal would give 143 instead.
  EXPECT_EQ(launcher.wait(5), 9);
  EXPECT_THAT(read_text(dir_ / "out.log"), HasSubstr("got-term"));
}

TEST_F(QuarvelsimTest, DataTreeOfItsOwnReplacesTheInstalledOneForTheCommandOnly) {
  const fs::path installed = INSTALLED_DATA_TREE;
  // The bind mount needs an existing folder to cover.
  ASSERT_TRUE(fs::is_directory(installed)) << "install the build first";
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "performance");
  std::ofstream(tree / "performance" / "marker") << "own tree\n";
  // The file is read by a child of the shell and the folder is listed from a nested shell, so the
  // replacement is checked in processes further down as well.
  const std::string script = "cat " + (installed / "performance" / "marker").string() +
                             " && sh -c 'ls " + installed.string() + "'";
  const auto result = launch({"--data-tree", tree.string()}, script);
  EXPECT_EQ(result.status, 0) << result.output;
  // The listing holds "performance" alone: the tree hides the installed one and is not merged with
  // it.
  EXPECT_EQ(result.output, "own tree\nperformance\n");
  // This process is outside the launcher's mount namespace and must still see the installed folder
  // unchanged.
  EXPECT_FALSE(fs::exists(installed / "performance" / "marker"));
  EXPECT_TRUE(fs::exists(installed / "performance"));
}

TEST_F(QuarvelsimTest, MissingDataTreeIsRefusedBeforeTheCommandRuns) {
  const auto result =
      launch({"--data-tree", (dir_ / "absent").string()}, "echo ran > " + (dir_ / "ran").string());
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("cannot use the data tree " + (dir_ / "absent").string()));
  // The script would have created this file, so its absence shows that the command never started.
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

// The script starts the tool in the background, waits until its own state file names basic_model,
// writes its session path to a marker and then waits for both markers. So both loads exist at once
// before either tool is signalled. A wait that runs out of its 5000 tries exits with 3, which the
// status check below catches.
TEST_F(QuarvelsimTest, TwoSessionsSideBySideNeverSeeEachOthersLoads) {
  // Each session runs a tool on its module 0000:01:00.0 and looks at its own state meanwhile.
  const std::string script =
      "wait_for() { i=0; while ! eval \"$1\"; do i=$((i+1)); [ $i -gt 5000 ] && exit 3; sleep "
      "0.001; done; }; "
      "quarvelrtcli run " +
      BASIC +
      " -s 0000:01:00.0 --mode hw_only --time-to-run 100000 >/dev/null & "
      "wait_for 'grep -q basic_model \"$QUARVELSIM_SESSION/devices/0000:01:00.0.json\"'; "
      "echo \"$QUARVELSIM_SESSION\" > " +
      dir_.string() +
      "/$1; "
      "wait_for '[ -e " +
      dir_.string() + "/s1 ] && [ -e " + dir_.string() +
      "/s2 ]'; "
      "kill -USR1 $!; wait";
  std::vector<std::unique_ptr<testing::ChildProcess>> launchers;
  // Both launchers must be running before either is waited for, since each script holds until the
  // other's marker appears.
  for (const std::string name : {"s1", "s2"}) {
    // The two words after the script become its $0 and $1, so $1 is "s1" or "s2" and names the
    // marker.
    launchers.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{QUARVELSIM_LAUNCHER_PATH, "--time-scale", "100", "--session",
                                 (dir_ / ("session-" + name)).string(), "--", "sh", "-c", script,
                                 "sh", name},
        std::nullopt, dir_ / (name + ".log")));
  }
  for (auto& launcher : launchers) EXPECT_EQ(launcher->wait(10), 0);
  // The markers hold session paths, so they differ only if each command saw its own session.
  EXPECT_NE(read_text(dir_ / "s1"), read_text(dir_ / "s2"));
  for (const std::string name : {"s1", "s2"}) {
    const DeviceState state = device_state_from_json(
        read_text(dir_ / ("session-" + name) / "devices" / "0000:01:00.0.json"));
    EXPECT_FALSE(state.load) << name;
  }
}

}  // namespace
}  // namespace quarvelsim
