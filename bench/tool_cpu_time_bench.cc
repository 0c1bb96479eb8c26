// How the tool's own CPU time grows with the number of modules: the whole battery of seven
// tests, run by the installed tool on simulated hosts of 1 to 16 modules.
//
// The tool is started here, not under the launcher: the launcher only creates the session and
// runs its command with the session in the environment, so the session is made first (with a
// command that ends at once) and the tool then runs in it as this process's own child. Its CPU
// time cannot come from wait4(): a reaped process's usage includes that of the children it
// reaped, the simulated inference tools. So the tool is waited for without being reaped
// (waitid with WNOWAIT), and its own user and system time, all threads and no children, is read
// from /proc/<pid>/stat while it is a zombie; only then is it reaped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/many_modules.h"
#include "tests/support/run_tool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mm = qit::e2e::many_modules;

// The end-to-end test's scale: fast, and safe for the battery on a busy machine.
constexpr double kTimeScale = 25;

struct CpuTime {
  double own_s = 0;       // the tool's threads
  double children_s = 0;  // the inference tools it started and reaped
};

// User + system seconds of the zombie `pid`, and of the children it reaped (fields 14 to 17).
CpuTime cpu_time_of_zombie(pid_t pid) {
  const std::string stat = qit::e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(utime + stime) / tick, (cutime + cstime) / tick};
}

// Runs the tool on `input.json` in `dir`, inside the existing `session`; returns its CPU time.
CpuTime run_tool_measured(const fs::path& dir, const fs::path& session) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("PATH=", 0) != 0 && text.rfind("QUARVELSIM_SESSION=", 0) != 0) {
      environment.push_back(text);
    }
  }
  const char* path = std::getenv("PATH");
  environment.push_back("PATH=" + (session / "bin").string() + ":" + (path ? path : ""));
  environment.push_back("QUARVELSIM_SESSION=" + session.string());
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string tool = qit::e2e::tool_path();
  std::string input = "input.json";
  char* argv[] = {tool.data(), input.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("can't start the tool");

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::runtime_error("waitid failed");
  }
  const CpuTime time = cpu_time_of_zombie(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the tool failed on " + dir.string());
  }
  return time;
}

void BM_ToolCpuTimeOfTheWholeBattery(benchmark::State& state) {
  const int modules = static_cast<int>(state.range(0));
  CpuTime time;
  for (auto _ : state) {
    const qit::e2e::TempDir dir("qit_cpu_bench");
    // The whole battery, throughput test included.
    auto config = mm::battery_config();
    const auto throughput = mm::throughput_config_of(modules);
    config["test_list"].update(throughput["test_list"]);
    config["pcie_throughput_test_parameters"] = throughput["pcie_throughput_test_parameters"];
    qit::e2e::write_file(dir.path() / "input.json", config.dump(2));
    qit::e2e::write_file(dir.path() / "platform.json", mm::platform_of(modules).dump(2));
    const fs::path session = dir.path() / "session";
    std::ostringstream scale;
    scale << kTimeScale;
    const auto made = qit::e2e::run_command(
        {qit::e2e::quarvelsim_path(), "--platform", "platform.json", "--time-scale", scale.str(),
         "--session", session.string(), "--", "true"},
        dir.path());
    if (made.status != 0) {
      state.SkipWithError("can't create the simulated session");
      return;
    }
    try {
      time = run_tool_measured(dir.path(), session);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["cpu_s"] = time.own_s;
  state.counters["cpu_s_per_module"] = time.own_s / modules;
  state.counters["inference_tools_cpu_s"] = time.children_s;
}

BENCHMARK(BM_ToolCpuTimeOfTheWholeBattery)
    ->ArgName("modules")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
