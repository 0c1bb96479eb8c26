/*
 * Starts the tool in the background under the simulator's launcher, signals it, polls for its exit
 * status and reads its output back from files. The constructor records the launcher's pid, which
 * is also its process group's id, and the signalling, waiting and cleanup all depend on it.
 * tool_pid and wait fill in the tool's pid and the exit status on demand and keep them, so a
 * launcher already collected is not waited for again. The free functions work from /proc and the
 * session's folder, and so need no BackgroundRun object.
 */
#include "tests/support/background_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/run_tool.h"

// POSIX leaves the declaration to the program. The launcher inherits the test's environment
// through it.
extern char** environ;

namespace qit::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads to the end of the stream without asking for the size, because files under /proc report a
// size of 0. A file that is missing or cannot be opened gives an empty string, which the callers
// treat as "nothing there".
std::string whole_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<int> status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // The shell's convention: a run ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return std::nullopt;
}

}  // namespace

BackgroundRun::BackgroundRun(const fs::path& root, const std::string& platform_file,
                             const std::vector<std::string>& tool_args, double time_scale)
    : run_dir_(root / "run"),
      session_(root / "session"),
      out_(root / "stdout"),
      err_(root / "stderr") {
  std::ostringstream scale;
  // A stream writes 200.0 as "200", where std::to_string would write "200.000000".
  scale << time_scale;
  std::vector<std::string> args{quarvelsim_path(), "--session", session_.string(), "--time-scale",
                                scale.str()};
  if (!platform_file.empty()) args.insert(args.end(), {"--platform", platform_file});
  args.push_back("--");
  args.push_back(tool_path());
  args.insert(args.end(), tool_args.begin(), tool_args.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Files and not pipes: the tool cannot block on a full pipe that nobody reads, and the output
  // can be looked at while it runs.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions take place in the child in the order added, so the output files are opened before
  // the folder changes. The test's own working folder stays as it is.
  posix_spawn_file_actions_addchdir_np(&actions, run_dir_.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid. That is why kill(-launcher_) reaches
  // the launcher's group and not the test itself.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change before posix_spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int error = posix_spawn(&launcher_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. As the constructor throws, the
  // destructor does not run and sends no signal.
  if (error != 0) {
    throw std::runtime_error("can't start " + args[0] + ": " + std::strerror(error));
  }
}

BackgroundRun::~BackgroundRun() {
  // Without a stored status the launcher has not been collected yet: it is killed and then waited
  // for, so that no zombie stays behind.
  if (!status_) {
    ::kill(-launcher_, SIGKILL);
    int raw = 0;
    while (::waitpid(launcher_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // Whatever the group started and left behind goes too.
  ::kill(-launcher_, SIGKILL);
}

pid_t BackgroundRun::tool_pid() {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  const fs::path children = fs::path("/proc") / std::to_string(launcher_) / "task" /
                            std::to_string(launcher_) / "children";
  while (tool_ == 0 && std::chrono::steady_clock::now() < give_up) {
    // The file lists the children's pids separated by spaces, and the first is taken as the tool.
    // While it is empty tool_ stays 0 and the loop tries again, for up to 5 seconds.
    std::istringstream(whole_file(children)) >> tool_;
    if (tool_ == 0) std::this_thread::sleep_for(1ms);
  }
  return tool_;
}

void BackgroundRun::signal_tool(int signal) {
  // The check matters because kill with pid 0 would signal the test's own process group.
  if (const pid_t tool = tool_pid(); tool > 0) ::kill(tool, signal);
}

void BackgroundRun::signal_group(int signal) {
  ::kill(-launcher_, signal);
}

std::optional<int> BackgroundRun::wait(std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!status_) {
    int raw = 0;
    // WNOHANG makes this a poll. It comes before the check of the deadline, so even a bound of 0
    // looks once.
    const pid_t ended = ::waitpid(launcher_, &raw, WNOHANG);
    if (ended == launcher_) {
      status_ = status_of(raw);
      break;
    }
    if (ended < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::string BackgroundRun::out() const {
  return whole_file(out_);
}

std::string BackgroundRun::err() const {
  return whole_file(err_);
}

std::vector<pid_t> session_processes(const fs::path& session) {
  // The launcher hands the tool the session's name, and the session's bin folder first on PATH;
  // the tool hands its inference tools only the PATH.
  const std::vector<std::string> markers = {"QUARVELSIM_SESSION=" + session.string(),
                                            "PATH=" + (session / "bin").string() + ":",
                                            "PATH=" + (session / "bin").string()};
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    // Process folders have purely numeric names; other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended but is not yet collected shows no environment.
    const std::string environment = whole_file(entry.path() / "environ");
    std::size_t start = 0;
    bool in_session = false;
    while (start < environment.size() && !in_session) {
      // Variables are separated by zero bytes. When the last one has no terminator, std::min turns
      // npos into the end of the text.
      const std::size_t end = std::min(environment.find('\0', start), environment.size());
      const std::string_view variable(environment.data() + start, end - start);
      // Whole-variable matches keep session /t/s1 from matching /t/s10. The marker ending in a
      // colon may match as a prefix, and that colon keeps /t/s1/bin from matching /t/s1/bin2.
      for (const auto& marker : markers) {
        // The whole variable, or the PATH that starts with the session's bin folder.
        in_session = in_session || variable == marker ||
                     (marker.back() == ':' && variable.starts_with(marker));
      }
      start = end + 1;
    }
    if (in_session) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> wait_for_session_to_empty(const fs::path& session,
                                             std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  auto alive = session_processes(session);
  while (!alive.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    alive = session_processes(session);
  }
  return alive;
}

nlohmann::json module_state(const fs::path& session, const std::string& location) {
  return nlohmann::json::parse(read_file(session / "devices" / (location + ".json")));
}

bool process_ended(pid_t pid) {
  // A process that has ended but is not yet collected shows "Z" in its stat.
  const std::string stat = whole_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name stands in parentheses and may itself contain ") ", so the last one is taken;
  // the state letter follows it. No match, as with an empty stat, means that the process is gone.
  const auto state_at = stat.rfind(") ");
  return state_at == std::string::npos || stat.compare(state_at + 2, 1, "Z") == 0;
}

bool module_loaded(const nlohmann::json& state) {
  const auto& load = state.at("load");
  // A process that has ended loads nothing.
  return !load.is_null() && !process_ended(load.at("pid").get<pid_t>());
}

}  // namespace qit::e2e
