#include "inference/tool_exec.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qit {
namespace {

// The tool's environment entry is built in a buffer of 8192 bytes.
constexpr std::size_t MAX_PATH_LENGTH = 8185;

void write_text(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t written = ::write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

void write_number(int fd, int number) {
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  *--p = '\0';
  unsigned value = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (number < 0) *--p = '-';
  write_text(fd, p);
}

// Ends the child at once. Not exit(): the parent's exit handlers and stdio buffers are not the
// child's. Not _exit() either: sanitizer runtimes hook it and flush stdio before exiting.
[[noreturn]] void end_child() {
  ::syscall(SYS_exit_group, 1);
  __builtin_unreachable();
}

}  // namespace

ChildPlan::ChildPlan(std::vector<std::string> arguments, int log)
    : args(std::move(arguments)), log_fd(log) {
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    refusal = "PATH is not set\n";
  } else if (std::strlen(path) > MAX_PATH_LENGTH) {
    refusal = "PATH is too long\n";
  } else {
    path_entry = std::string("PATH=") + path;
    // An empty element of PATH names the working directory, as in exec's own search.
    const std::string list = path;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = list.find(':', start);
      const std::string dir =
          list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      candidates.push_back(dir.empty() ? TOOL : dir + "/" + TOOL);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  envp = {path_entry.data(), nullptr};
}

void exec_tool(const ChildPlan& plan) {
  // Signal mask and ignored signals survive exec: give the tool a clean SIGUSR1. It is reset
  // before the mask is lifted, so that a stop signal already pending ends the child at once
  // instead of running a handler of the program's.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGUSR1, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  dup2(plan.log_fd, STDOUT_FILENO);
  dup2(plan.log_fd, STDERR_FILENO);
  // Descriptors opened without close-on-exec elsewhere in the program stay out of the tool.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }

  if (!plan.refusal.empty()) {
    write_text(STDERR_FILENO, plan.refusal.c_str());
    end_child();
  }

  int error = ENOENT;
  bool denied = false;
  for (const auto& candidate : plan.candidates) {
    execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;
    }
  }
  if (denied) error = EACCES;

  const char* reason = strerrordesc_np(error);
  write_text(STDERR_FILENO, "execvpe: ");
  write_text(STDERR_FILENO, reason != nullptr ? reason : "Unknown error");
  write_text(STDERR_FILENO, "\nerrno: ");
  write_number(STDERR_FILENO, error);
  write_text(STDERR_FILENO, "\n");
  end_child();
}

}  // namespace qit
