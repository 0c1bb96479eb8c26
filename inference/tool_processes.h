#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qit {

/// The inference tools the program started, as child processes. Every child is forked on one
/// thread that lives as long as the program, because the kernel's parent-death signal follows
/// the thread that forked: a child ends with the program, and only with it. Every child is
/// collected here under one lock, so a signal only ever reaches a child that was started here
/// and not yet collected (its process id cannot have been handed on). Needs no pidfd.
class ToolProcesses {
 public:
  /// The program's one instance; it lives until the process ends.
  static ToolProcesses& instance();
  /// How long a tool may take to end after its stop signal before it is killed; 5 s unless
  /// set otherwise.
  static std::chrono::milliseconds stop_grace();
  static void set_stop_grace(std::chrono::milliseconds grace);

  /// Forks a child that runs `child_main`, which may only make async-signal-safe calls and
  /// must not return. Returns the child's id. Raises ForkFailed when the fork fails and
  /// std::runtime_error once end_all() has begun.
  pid_t start(const std::function<void()>& child_main);

  /// One child of start_all(): its id (-1 when its fork failed, with `error` the errno) and
  /// the program clock's readings just before and just after its fork.
  struct Started {
    pid_t pid = -1;
    int error = 0;
    double forked_after = 0;
    double forked_by = 0;
  };
  /// Forks one child per entry of `child_mains`, back to back on the forking thread, so that
  /// they start as close together as the machine forks; each runs as start() would run it.
  /// A failed fork does not keep the others from starting. Raises std::runtime_error once
  /// end_all() has begun.
  std::vector<Started> start_all(const std::vector<std::function<void()>>& child_mains);
  /// Sends `signal` to `pid` if it is a child started here and not yet collected; returns
  /// whether it was sent.
  bool signal(pid_t pid, int signal);
  /// Whether `pid` still runs; collects it once it has ended.
  bool running(pid_t pid);
  /// The wait status of `pid`, a child started here, once it has been collected; nothing
  /// before, and nothing for an id this class never collected.
  std::optional<int> exit_status(pid_t pid);
  /// Waits up to `timeout` for `pid` to end and collects it; returns whether it ended.
  bool wait_for(pid_t pid, std::chrono::milliseconds timeout);
  /// Signals `pid` with `stop_signal`, then, unless it ends within `grace`, with SIGKILL;
  /// returns once it is collected. Returns false when it had to be killed.
  bool end(pid_t pid, int stop_signal, std::chrono::milliseconds grace);
  /// Waits until every child started here has ended, collecting each; children started
  /// elsewhere are left alone.
  void wait_for_all();
  /// Ends every child as end() does, all at once, and refuses to start any more.
  void end_all(int stop_signal, std::chrono::milliseconds grace);

 private:
  ToolProcesses();
  // The forking thread's loop.
  void serve();
  // Collects `pid` if it ended; with `mutex_` held. Returns whether it is gone.
  bool collect_locked(pid_t pid);
  // Collects `pid` if it ended, leaving `live_` alone; with `mutex_` held.
  bool ended_locked(pid_t pid);

  std::mutex mutex_;  // guards everything below; held across every fork and every collection
  std::condition_variable requested_;
  std::condition_variable served_;
  const std::vector<std::function<void()>>* request_ = nullptr;
  std::uint64_t requests_ = 0, served_requests_ = 0;
  std::vector<Started> results_;
  std::set<pid_t> live_;                // started here, not yet collected
  std::map<pid_t, int> exit_statuses_;  // collected here, by the id they had
  bool closed_ = false;
  std::thread forker_;
};

}  // namespace qit
