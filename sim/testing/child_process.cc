/*
 * Starts real programs with posix_spawnp, sends their output to one file and reduces their end to
 * a single number. collect() is the only place that reaps the child; wait(), running() and the
 * destructor go through it, and the status it stores keeps the child from being waited for again.
 * run_to_completion() puts a child in a scope of its own and reads the output once that child is
 * gone.
 */
#include "sim/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarvelsim::testing {
namespace {

// The result points into the strings' own storage, so `texts` must stay alive and unchanged while
// it is used. The closing null marks the end of the array for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell convention: a child killed by SIGKILL (9) gives 137, while a normal exit with
// 3 gives 3.
int exit_status(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::optional<std::vector<std::string>>& environment,
                           const std::filesystem::path& output) {
  // Copied because the spawn call takes pointers to non-const characters.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment.value_or(std::vector<std::string>{});
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so standard output is already the file here.
  // Sharing one open file keeps one offset, and neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no signal blocked, whatever the test's thread has blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // The error is the return value, not errno. An environment that is present but empty starts the
  // child with no variables, unlike an absent one, which passes on this process's own.
  const int error =
      ::posix_spawnp(&pid_, args.at(0).c_str(), &actions, &attributes, arg_pointers.data(),
                     environment ? env_pointers.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
  // A child already reaped must not be signalled, since the system may have given its pid to
  // another process.
  if (collect(false)) return;
  ::kill(pid_, SIGKILL);
  // Blocks until the killed child is reaped, so no zombie remains.
  collect(true);
}

void ChildProcess::send_signal(int signal_number) const {
  ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::collect(bool block) {
  if (status_ || pid_ <= 0) return status_;
  int wait_status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &wait_status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // Without blocking, waitpid returns 0 while the child runs, which leaves the status empty.
  if (done == pid_) status_ = exit_status(wait_status);
  return status_;
}

std::optional<int> ChildProcess::wait(double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  // Looks at the child before the clock, so even a zero timeout notices one that has already
  // ended.
  while (!collect(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status_;
}

bool ChildProcess::running() {
  return !collect(false);
}

Completed run_to_completion(const std::vector<std::string>& argv,
                            const std::optional<std::vector<std::string>>& environment,
                            double timeout_s) {
  char name[] = "/tmp/quarvelsim-output-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot create a temporary output file");
  ::close(fd);
  Completed completed;
  {
    // The inner scope ends before the output is read: a child that outlived its timeout is killed
    // by the destructor first, and its status is reported as -1.
    ChildProcess child(argv, environment, name);
    auto status = child.wait(timeout_s);
    completed.status = status.value_or(-1);
  }
  completed.output = read_text(name);
  ::unlink(name);
  return completed;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace quarvelsim::testing
