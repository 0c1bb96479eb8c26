// The over-current ladder run by the installed tool on simulated hosts, and what a host that
// dies in the middle of it leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

extern char** environ;

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The ladder takes about 720 virtual seconds; a slower clock keeps a busy machine's delays small.
constexpr double kTimeScale = 100;
const std::vector<std::string> kLadder = {"67.qnf",  "77.qnf",  "96.qnf",
                                          "108.qnf", "118.qnf", "128.qnf"};

// The over-current records of a summary, in order.
std::vector<json> over_current_records(const json& summary) {
  return qit::e2e::records_of(summary, "Over Current Test");
}

class OverCurrentRun : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  void write_config() {
    qit::e2e::write_file(file("input.json"), qit::e2e::config_selecting({TEST_OC}).dump(2));
  }

  qit::e2e::TempDir dir_;
};

TEST_F(OverCurrentRun, DefaultHostClimbsTheWholeLadder) {
  write_config();
  const auto outcome = qit::e2e::run_tool_on_platform(dir_.path(), "", {"input.json"}, kTimeScale);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const json summary = qit::e2e::read_summary(dir_.path());
  const auto records = over_current_records(summary);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    EXPECT_EQ(record["Error description"], "Test completed as Over Current event occured");
    ASSERT_EQ(record["Results"].size(), kLadder.size());
    for (std::size_t i = 0; i < kLadder.size(); ++i) {
      const json& network = record["Results"][i];
      EXPECT_EQ(network["Tested NN"], kLadder[i]);
      EXPECT_EQ(network["Exit Event"], i + 1 < kLadder.size() ? "Success" : "Over Current");
      EXPECT_EQ(network["Pass NN"], true);
    }
  }
  const json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["Pass / Fail"], "Pass");
    EXPECT_EQ(line["Test name"], "Over Current Test");
  }
  EXPECT_THAT(outcome.out, HasSubstr("starting Over Current Test"));
  // Only the final summaries reach the report directory.
  const auto reports = qit::e2e::report_dirs(dir_.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(qit::e2e::read_file(reports[0] / "summary.json"),
            qit::e2e::read_file(file("summary.json")));
}

// Starts the tool under the simulator in a process group of its own, so that the whole
// "host" (launcher, tool and inference tools) can be killed at once.
pid_t start_tool_group(const fs::path& dir) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  const std::vector<std::string> args = {qit::e2e::quarvelsim_path(),
                                         "--time-scale",
                                         std::to_string(static_cast<int>(kTimeScale)),
                                         "--session",
                                         (dir / "session").string(),
                                         "--",
                                         qit::e2e::tool_path(),
                                         "input.json"};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return -1;
  return pid;
}

// The summary on disk when it parses and holds the over-current record of `network`, else null.
json interim_summary_at(const fs::path& dir, const std::string& network) {
  try {
    const json summary = qit::e2e::read_summary(dir);
    for (const auto& record : over_current_records(summary)) {
      if (record["Results"].size() == 1 && record["Results"][0]["Tested NN"] == network) {
        return summary;
      }
    }
  } catch (const std::exception&) {
    // Not there yet.
  }
  return nullptr;
}

TEST_F(OverCurrentRun, HostKilledMidLadderLeavesAValidInterimSummary) {
  write_config();
  const pid_t group = start_tool_group(dir_.path());
  ASSERT_GT(group, 0);

  // Wait for the second network's start phase, then the "host" dies at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (interim_summary_at(dir_.path(), "77.qnf").is_null() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-group, SIGKILL);
  int status = 0;
  ::waitpid(group, &status, 0);
  // Let the rest of the group go before reading.
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  const json summary = qit::e2e::read_summary(dir_.path());  // raises when not valid
  const auto records = over_current_records(summary);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record["Pass / Fail"], "Fail");
    EXPECT_EQ(record["Fail description"], "Platform crashed");
    EXPECT_EQ(record["Error description"], "Platform crashed");
    ASSERT_EQ(record["Results"].size(), 1u);
    EXPECT_EQ(record["Results"][0]["Exit Event"], "Crash");
    EXPECT_EQ(record["Results"][0]["Pass NN"], false);
    EXPECT_EQ(record["Results"][0]["Tested NN"], "77.qnf");
  }
  const std::string html = qit::e2e::read_file(file("summary.html"));
  EXPECT_THAT(html, HasSubstr("Platform crashed"));
  EXPECT_THAT(html, Not(HasSubstr("\"%INTEGRATION_DATA%\"")));
  EXPECT_TRUE(qit::e2e::report_dirs(dir_.path()).empty());
}

}  // namespace
