#include "inference/throttling_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "app/logger.h"
#include "device/device.h"
#include "device/device_id.h"

namespace qit {
namespace {

// The program's end of the connection to the guard; -1 without a guard.
std::atomic<int> guard_socket{-1};
// Whether a guard was started and has been found gone since.
std::atomic<bool> guard_lost{false};

// Returns false when the guard is gone; says so once, in the log and on the console.
bool tell_guard(char state, const std::string& location) {
  const int socket = guard_socket.load();
  if (socket < 0) return !guard_lost;
  const std::string note = std::string(1, state) + location + "\n";
  // A guard that is gone must not take the program with it: no SIGPIPE.
  ssize_t sent = 0;
  do {
    sent = ::send(socket, note.data(), note.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(note.size())) return true;
  const int error = sent < 0 ? errno : EPIPE;
  if (!guard_lost.exchange(true)) {
    get_logger()->error(
        "The throttling guard has ended ({}): no module's throttling is switched off any more, "
        "since nothing would switch it back on if this program were killed",
        std::strerror(error));
  }
  return false;
}

void switch_back_on(const std::string& location) {
  try {
    Device device{DeviceID(location)};
    device.set_throttling_state(true);
    get_logger()->warn("[{}] the program ended with throttling off: switched back on", location);
  } catch (const std::exception& error) {
    get_logger()->error(
        "[{}] the program ended with throttling off and it can't be switched "
        "back on: {}",
        location, error.what());
  }
}

// The guard: reads notes until the program's end closes the connection, then protects every
// module that is still off.
[[noreturn]] void guard(int socket) {
  std::set<std::string> off;
  std::string pending;
  char buffer[512];
  while (true) {
    const ssize_t count = ::read(socket, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string note = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (note.size() < 2) continue;
      if (note[0] == '0') {
        off.insert(note.substr(1));
      } else {
        off.erase(note.substr(1));
      }
    }
  }
  if (!off.empty()) {
    // Opened only now: until the program has ended, the guard holds nothing of the log.
    try {
      reopen_logger_for_appending();
    } catch (const std::exception&) {
      spdlog::drop_all();
      spdlog::register_logger(std::make_shared<spdlog::logger>(LOGGER_NAME));
    }
  }
  for (const auto& location : off) switch_back_on(location);
  ::_exit(0);
}

// Everything that ends the program, short of a kill of its whole control group, must leave the
// guard running: a kill of the program's process group (`timeout`, a cancelled CI job, Ctrl-C
// then SIGKILL), its session's end, the terminal's signals. And it keeps nothing of the
// program's that someone may wait on: no pipe, no terminal, no log file.
[[noreturn]] void become_guard(int socket) {
  ::setsid();
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE,
                           SIGUSR1, SIGUSR2, SIGALRM}) {
    ::signal(signal, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "qit-guard");
  spdlog::drop_all();
  constexpr int GUARD_SOCKET = 3;
  if (socket != GUARD_SOCKET) {
    ::dup2(socket, GUARD_SOCKET);
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
  ::close_range(GUARD_SOCKET + 1, ~0U, 0);
  guard(GUARD_SOCKET);
}

}  // namespace

void start_throttling_guard() {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    get_logger()->error("can't start the throttling guard: {}", std::strerror(errno));
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The intermediate child: its own child is the guard, which init adopts.
    ::close(sockets[0]);
    if (::fork() != 0) ::_exit(0);
    become_guard(sockets[1]);
  }
  ::close(sockets[1]);
  if (child < 0) {
    get_logger()->error("can't start the throttling guard: {}", std::strerror(errno));
    ::close(sockets[0]);
    return;
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  guard_socket = sockets[0];
}

bool guard_throttling_off(const std::string& location) {
  return tell_guard('0', location);
}

void guard_throttling_on(const std::string& location) {
  tell_guard('1', location);
}

}  // namespace qit
