// The installed tool ended in the ways integrators end it (a container without an init, a job
// cancelled with its whole process group, its guard killed, an earlier run's files and planted
// links in its folder, an ignored SIGCHLD inherited from its parent), on a simulated platform.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/background_run.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFirst = "0000:01:00.0";
const std::string kSecond = "0000:02:00.0";
const std::string kGuardLine = "the program ended with throttling off: switched back on";

// The stress test alone, one virtual minute long.
json stress_config() {
  json config = qit::e2e::config_selecting({TEST_STRESS});
  config["thermal_stress_test_parameters"] =
      json::array({{{"selected_pcie_id", {"all"}},
                    {"parameters", {{"tinf_prediction_run", false}, {"duration", 1}}}}});
  return config;
}

std::string time_scale_text(double scale) {
  std::ostringstream text;
  text << scale;
  return text.str();
}

// The launcher's arguments up to its command: a session kept in `session`.
std::vector<std::string> launcher(const fs::path& session, double scale) {
  return {qit::e2e::quarvelsim_path(), "--session", session.string(), "--time-scale",
          time_scale_text(scale),      "--"};
}

bool throttling_on(const fs::path& session, const std::string& location) {
  return qit::e2e::module_state(session, location).at("throttling").get<bool>();
}

// Waits up to `bound` for `done`.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds bound = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string file_or_empty(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ExitPathsRun : public ::testing::Test {
 protected:
  ExitPathsRun() {
    fs::create_directories(run_dir());
    qit::e2e::write_file(run_dir() / "stress.json", stress_config().dump(2));
  }
  fs::path run_dir() const { return root_.path() / "run"; }
  fs::path session() const { return root_.path() / "session"; }
  std::string log() const { return file_or_empty(run_dir() / qit::e2e::kLogFile); }

  qit::e2e::TempDir root_{"qit_exit_paths"};
};

// A container without an init: the tool is process 1 of its PID namespace and adopts its own
// throttling guard, which lives as long as the tool.
TEST_F(ExitPathsRun, RunAsProcessOneOfAPidNamespaceEnds) {
  const auto probe = qit::e2e::run_command(
      {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "true"}, run_dir());
  if (probe.status != 0) {
    GTEST_SKIP() << "this machine can't make a PID namespace (unshare needs root): " << probe.err;
  }
  // A fresh /proc in the namespace, so that the simulator's process ids mean the same there.
  std::vector<std::string> args = {"timeout", "-s", "KILL", "60"};
  const auto sim = launcher(session(), 100);
  args.insert(args.end(), sim.begin(), sim.end());
  args.insert(args.end(), {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                           qit::e2e::tool_path(), "stress.json"});
  const auto outcome = qit::e2e::run_command(args, run_dir());

  ASSERT_EQ(outcome.status, 0) << "137: it hung and was killed\n" << outcome.out << outcome.err;
  const json summary = qit::e2e::read_summary(run_dir());
  EXPECT_THAT(summary.dump(), HasSubstr("Thermal Stress Test"));
  EXPECT_TRUE(fs::exists(run_dir() / "summary.html"));
  EXPECT_TRUE(fs::exists(run_dir() / "summary.junit.xml"));
  EXPECT_TRUE(throttling_on(session(), kFirst));
  EXPECT_TRUE(throttling_on(session(), kSecond));
}

// `timeout -s KILL` kills the tool's whole process group, as a cancelled CI job does: the guard,
// outside that group, still switches throttling back on.
TEST_F(ExitPathsRun, KillOfTheWholeProcessGroupLeavesEveryModuleProtected) {
  std::vector<std::string> args = {"timeout", "-s", "KILL", "2"};
  // Six real seconds of stress: the kill comes while it runs with throttling off.
  const auto sim = launcher(session(), 10);
  args.insert(args.end(), sim.begin(), sim.end());
  args.insert(args.end(), {qit::e2e::tool_path(), "stress.json"});
  const auto outcome = qit::e2e::run_command(args, run_dir());

  ASSERT_EQ(outcome.status, 128 + SIGKILL) << outcome.out << outcome.err;
  EXPECT_THAT(log(), HasSubstr("Thermal Stress Test started"));
  EXPECT_TRUE(eventually([&] { return log().find(kGuardLine) != std::string::npos; }))
      << "no guard line; the log ends with:\n"
      << log().substr(log().size() > 2000 ? log().size() - 2000 : 0);
  EXPECT_TRUE(eventually([&] { return throttling_on(session(), kFirst); }));
  EXPECT_TRUE(eventually([&] { return throttling_on(session(), kSecond); }));
  EXPECT_THAT(qit::e2e::wait_for_session_to_empty(session(), 5s), ::testing::IsEmpty());
}

// The guard's process, by the name it gives itself; 0 when there is none.
pid_t guard_of(const fs::path& session) {
  for (const pid_t pid : qit::e2e::session_processes(session)) {
    if (file_or_empty(fs::path("/proc") / std::to_string(pid) / "comm") == "qit-guard\n") {
      return pid;
    }
  }
  return 0;
}

// Writes `text` into the FIFO at `path` once its reader has opened it, waiting up to `bound`.
bool write_to_fifo(const fs::path& path, const std::string& text, std::chrono::milliseconds bound) {
  int fifo = -1;
  // Non-blocking, so that a reader that never comes fails the test instead of hanging it.
  if (!eventually([&] { return (fifo = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                  bound)) {
    return false;
  }
  ::fcntl(fifo, F_SETFL, 0);
  const bool written = ::write(fifo, text.data(), text.size()) == ssize_t(text.size());
  ::close(fifo);
  return written;
}

// A guard killed on its own: no module's throttling is switched off any more, the run says why,
// every test that needs it fails its modules with that reason, and the results so far are kept.
// The program starts its guard before it reads its configuration, so a configuration given
// through a FIFO holds the run until the guard has surely ended, however busy the machine.
TEST_F(ExitPathsRun, DeadGuardIsNoticedAndNoThrottlingIsSwitchedOffWithoutIt) {
  json config = stress_config();
  config["test_list"][TEST_INFER] = true;  // runs first, with throttling on
  ASSERT_EQ(::mkfifo((run_dir() / "input.json").c_str(), 0600), 0);
  qit::e2e::BackgroundRun run(root_.path(), "", {"input.json"}, 20);
  pid_t guard = 0;
  ASSERT_TRUE(eventually([&] { return (guard = guard_of(session())) != 0; }, 5s));
  ::kill(guard, SIGKILL);
  ASSERT_TRUE(eventually([&] { return qit::e2e::process_ended(guard); }, 5s))
      << "the guard outlived SIGKILL";
  ASSERT_TRUE(write_to_fifo(run_dir() / "input.json", config.dump(2), 10s))
      << "the tool never read its configuration\n"
      << run.out() << run.err();

  const auto status = run.wait(60s);
  ASSERT_TRUE(status.has_value()) << "it hangs";
  EXPECT_EQ(*status, 0) << run.out();
  const std::string reason = "Can't switch throttling off on " + kFirst +
                             ": the throttling guard has ended, and nothing would switch it back "
                             "on if this program were killed";
  EXPECT_THAT(run.out(), HasSubstr("The throttling guard has ended"));
  EXPECT_THAT(run.out(), HasSubstr(reason));
  EXPECT_THAT(log(), HasSubstr("The throttling guard has ended"));
  EXPECT_TRUE(throttling_on(session(), kFirst));
  EXPECT_TRUE(throttling_on(session(), kSecond));
  const json summary = qit::e2e::read_summary(run_dir());
  const auto stress = qit::e2e::records_of(summary, test_row(TestKind::thermal_stress).json_key);
  ASSERT_EQ(stress.size(), 2u);
  for (const auto& record : stress) {
    EXPECT_EQ(record["Pass / Fail"], "Fail");
    EXPECT_THAT(record["Fail description"].get<std::string>(),
                HasSubstr(": the throttling guard has ended"));
  }
  const auto earlier =
      qit::e2e::records_of(summary, test_row(TestKind::inference_difference).json_key);
  ASSERT_EQ(earlier.size(), 2u);
  EXPECT_EQ(earlier[0]["Pass / Fail"], "Pass");
}

// An earlier run's summaries must not pass for those of a run that fails: the finished run's
// copies stay in its report folder, and an interim summary of a run that never finished is
// kept under a name that says so.
TEST_F(ExitPathsRun, EarlierRunsSummariesDoNotSurviveAsThisRunsOwn) {
  const fs::path report = run_dir() / "integration_tool_reports" / "2026-Jan-02_03-04-05";
  fs::create_directories(report);
  for (const auto& [name, content] : {std::pair{"summary.json", "finished json"},
                                      std::pair{"summary.junit.xml", "finished junit"}}) {
    qit::e2e::write_file(run_dir() / name, content);
    qit::e2e::write_file(report / name, content);
  }
  qit::e2e::write_file(run_dir() / "summary.html", "interim html of a crashed run");
  qit::e2e::write_file(run_dir() / ".summary.json.tmp4242-0", "cut short");
  // No test selected: the run fails.
  qit::e2e::write_file(run_dir() / "input.json", qit::e2e::config_selecting({}).dump(2));

  const auto outcome = qit::e2e::run_tool_on_platform(run_dir(), "", {"input.json"});

  EXPECT_EQ(outcome.status, 1);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(run_dir())) {
    const std::string name = entry.path().filename();
    if (name.find("summary") != std::string::npos) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_THAT(left[0], ::testing::MatchesRegex(
                           "summary\\.unfinished-[0-9]{4}-[A-Z][a-z]{2}-[0-9_-]+\\.html"));
  EXPECT_EQ(qit::e2e::read_file(run_dir() / left[0]), "interim html of a crashed run");
  EXPECT_THAT(outcome.out, HasSubstr("kept as " + left[0]));
  EXPECT_EQ(qit::e2e::read_file(report / "summary.json"), "finished json");
  EXPECT_EQ(qit::e2e::read_file(report / "summary.junit.xml"), "finished junit");
}

struct PlantedLinkCase {
  std::string name;
  std::string link;   // in the run folder, pointing at a file outside it
  std::string error;  // on the console
  int status;         // the program's log ends the run; a tool's log fails its module only
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedLink : public ExitPathsRun, public ::testing::WithParamInterface<PlantedLinkCase> {};

// As root, a log opened through a planted link would overwrite the file it points to.
TEST_P(PlantedLink, IsRefusedAndItsTargetLeftAlone) {
  const fs::path victim = root_.path() / "victim";
  qit::e2e::write_file(victim, "precious");
  fs::create_symlink(victim, run_dir() / GetParam().link);

  const auto outcome = qit::e2e::run_tool_on_platform(run_dir(), "", {"stress.json"});

  EXPECT_EQ(outcome.status, GetParam().status);
  EXPECT_THAT(outcome.out + outcome.err, HasSubstr(GetParam().error));
  EXPECT_EQ(qit::e2e::read_file(victim), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Logs, PlantedLink,
    ::testing::Values(PlantedLinkCase{"ProgramLog", qit::e2e::kLogFile,
                                      "Can't create the log file " + qit::e2e::kLogFile +
                                          ": it is a symbolic link, which is not followed",
                                      1},
                      PlantedLinkCase{
                          "ToolLog", "." + kFirst + "-57.qnf(hw_only).log",
                          "Failed creating inference log at ." + kFirst +
                              "-57.qnf(hw_only).log: it is a symbolic link, which is not followed",
                          0}),
    [](const ::testing::TestParamInfo<PlantedLinkCase>& info) { return info.param.name; });

// Whether SIGCHLD is among the ignored signals of process `pid`.
std::optional<bool> ignores_sigchld(pid_t pid) {
  std::istringstream status(file_or_empty(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGCHLD - 1)) & 1;
  }
  return std::nullopt;
}

// Started by a parent that ignores SIGCHLD (the disposition survives exec), the tool still
// collects its inference tools itself.
TEST_F(ExitPathsRun, InheritedIgnoredSigchldIsSetBackToDefault) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGCHLD, &ignore, &before);
  std::optional<qit::e2e::BackgroundRun> run;
  run.emplace(root_.path(), "", std::vector<std::string>{"stress.json"}, 20);
  ::sigaction(SIGCHLD, &before, nullptr);

  const pid_t tool = run->tool_pid();
  ASSERT_GT(tool, 0);
  // The log exists once the tool's start-up is past its first lines.
  ASSERT_TRUE(
      eventually([&] { return log().find("Thermal Stress Test started") != std::string::npos; }));
  EXPECT_EQ(ignores_sigchld(tool), std::optional<bool>(false));
}

}  // namespace
