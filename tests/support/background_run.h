#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The installed tool running in the background on a simulated platform, for tests that act on
// it while it runs (signals, SIGKILL) and then look at what it left: its files, the simulated
// inference tools still alive, the modules' state.
namespace qit::e2e {

/// The tool under the simulator's launcher, started in `root`/"run" (which must exist), with
/// the session kept in `root`/"session" and the launcher's standard output and error in
/// `root`/"stdout" and `root`/"stderr". The launcher and everything it starts form a process
/// group of their own, which the destructor kills if it still runs.
class BackgroundRun {
 public:
  BackgroundRun(const std::filesystem::path& root, const std::string& platform_file,
                const std::vector<std::string>& tool_args, double time_scale);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  /// The tool's process (the launcher's child), waiting up to a few seconds for it to start;
  /// 0 when it did not.
  pid_t tool_pid();
  /// Sends `signal` to the tool alone, as a service manager or `kill` would.
  void signal_tool(int signal);
  /// Sends `signal` to the launcher's whole process group (the launcher, the tool and the
  /// inference tools it started), as a terminal sends Ctrl-C.
  void signal_group(int signal);
  /// The exit status of the run (128 + signal when the tool was killed), or nothing when it
  /// still runs after `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound);

  const std::filesystem::path& run_dir() const { return run_dir_; }
  const std::filesystem::path& session() const { return session_; }
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path run_dir_, session_, out_, err_;
  pid_t launcher_ = 0;
  pid_t tool_ = 0;
  std::optional<int> status_;
};

/// Whether process `pid` has ended: gone, or ended and not yet collected (its descriptors are
/// closed by then).
bool process_ended(pid_t pid);

/// The processes still alive that run in `session` (its tool and simulated inference tools).
std::vector<pid_t> session_processes(const std::filesystem::path& session);

/// Waits up to `bound` for `session` to have no process left; returns those still alive.
std::vector<pid_t> wait_for_session_to_empty(const std::filesystem::path& session,
                                             std::chrono::milliseconds bound);

/// The state the simulator keeps of the module at `location` in `session`.
nlohmann::json module_state(const std::filesystem::path& session, const std::string& location);

/// Whether that state shows a network loaded by a process that is still alive.
bool module_loaded(const nlohmann::json& state);

}  // namespace qit::e2e
