#include "inference/tool_processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/errors.h"
#include "app/logger.h"

namespace qit {
namespace {

constexpr auto POLL_PERIOD = std::chrono::milliseconds(2);
std::atomic<std::chrono::milliseconds::rep> stop_grace_ms{5000};

// The forked child before it runs its work: it must not outlive the program.
void bind_to_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The program may have died between fork and prctl; then nobody would send the signal.
  if (::getppid() != parent) ::syscall(SYS_exit_group, 1);
}

}  // namespace

std::chrono::milliseconds ToolProcesses::stop_grace() {
  return std::chrono::milliseconds(stop_grace_ms.load());
}

void ToolProcesses::set_stop_grace(std::chrono::milliseconds grace) {
  stop_grace_ms = grace.count();
}

ToolProcesses& ToolProcesses::instance() {
  // Never destroyed: children may still be collected while the program exits.
  static ToolProcesses* processes = new ToolProcesses();
  return *processes;
}

ToolProcesses::ToolProcesses() : forker_([this] { serve(); }) {
  forker_.detach();
}

void ToolProcesses::serve() {
  // Signals are for the program's other threads; a child starts with all of them blocked and
  // unblocks them itself once its handlers are reset.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);

  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    requested_.wait(lock, [this] { return served_requests_ != requests_; });
    const pid_t parent = ::getpid();
    results_.clear();
    for (const auto& child_main : *request_) {
      Started started;
      started.forked_after = clock().now();
      const pid_t pid = ::fork();
      if (pid == 0) {
        bind_to_parent(parent);
        child_main();
        ::syscall(SYS_exit_group, 1);
      }
      started.forked_by = clock().now();
      started.pid = pid < 0 ? -1 : pid;
      started.error = pid < 0 ? errno : 0;
      if (pid > 0) {
        live_.insert(pid);
        // An earlier child that had this id is not this one.
        exit_statuses_.erase(pid);
      }
      results_.push_back(started);
    }
    served_requests_ = requests_;
    served_.notify_all();
  }
}

pid_t ToolProcesses::start(const std::function<void()>& child_main) {
  const Started started = start_all({child_main}).front();
  if (started.pid < 0) {
    throw ForkFailed(std::string("Failed to fork: ") + std::strerror(started.error));
  }
  return started.pid;
}

std::vector<ToolProcesses::Started> ToolProcesses::start_all(
    const std::vector<std::function<void()>>& child_mains) {
  if (child_mains.empty()) return {};
  std::unique_lock<std::mutex> lock(mutex_);
  served_.wait(lock, [this] { return request_ == nullptr || closed_; });
  if (closed_) throw std::runtime_error("the program is ending: no inference tool may start");
  request_ = &child_mains;
  const std::uint64_t ticket = ++requests_;
  requested_.notify_all();
  served_.wait(lock, [&] { return served_requests_ == ticket; });
  std::vector<Started> started = std::move(results_);
  results_.clear();
  request_ = nullptr;
  served_.notify_all();
  return started;
}

bool ToolProcesses::ended_locked(pid_t pid) {
  while (true) {
    int status = 0;
    const pid_t collected = ::waitpid(pid, &status, WNOHANG);
    if (collected == pid) {
      exit_statuses_[pid] = status;
      return true;
    }
    // ECHILD: collected behind this class's back; the id is no longer ours either way.
    if (collected < 0 && errno == ECHILD) return true;
    if (collected < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ToolProcesses::collect_locked(pid_t pid) {
  if (!ended_locked(pid)) return false;
  live_.erase(pid);
  return true;
}

bool ToolProcesses::signal(pid_t pid, int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.count(pid) == 0) return false;
  // Not collected yet, so the id still names this child, even when it has ended.
  return ::kill(pid, signal) == 0;
}

bool ToolProcesses::running(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.count(pid) == 0) return false;
  return !collect_locked(pid);
}

std::optional<int> ToolProcesses::exit_status(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = exit_statuses_.find(pid);
  if (found == exit_statuses_.end()) return std::nullopt;
  return found->second;
}

bool ToolProcesses::wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.count(pid) == 0 || collect_locked(pid)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_PERIOD);
  }
}

bool ToolProcesses::end(pid_t pid, int stop_signal, std::chrono::milliseconds grace) {
  if (!signal(pid, stop_signal)) return true;
  if (wait_for(pid, grace)) return true;
  signal(pid, SIGKILL);
  while (!wait_for(pid, std::chrono::seconds(1))) {
  }
  return false;
}

void ToolProcesses::wait_for_all() {
  // Only the tools started here: the program may have other children that it never waits for
  // (as process 1 of a PID namespace it adopts its own throttling guard, which lives as long as
  // the program does).
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(live_, [this](pid_t pid) { return ended_locked(pid); });
      if (live_.empty()) return;
    }
    std::this_thread::sleep_for(POLL_PERIOD);
  }
}

void ToolProcesses::end_all(int stop_signal, std::chrono::milliseconds grace) {
  std::vector<pid_t> children;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    served_.notify_all();
    children.assign(live_.begin(), live_.end());
  }
  for (pid_t pid : children) signal(pid, stop_signal);
  // All of them are collected as they end, so that none waits for a slower one's grace.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!children.empty()) {
    std::erase_if(children,
                  [this](pid_t pid) { return wait_for(pid, std::chrono::milliseconds(0)); });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(POLL_PERIOD);
  }
  for (pid_t pid : children) {
    get_logger()->warn("inference tool {} did not end on its stop signal; killing it", pid);
    signal(pid, SIGKILL);
    while (!wait_for(pid, std::chrono::seconds(1))) {
    }
  }
}

}  // namespace qit
