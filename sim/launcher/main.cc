// quarvelsim: runs a command on a private simulated accelerator platform.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/launcher/data_tree.h"
#include "sim/launcher/launcher_options.h"
#include "sim/model/description.h"
#include "sim/model/session.h"

namespace fs = std::filesystem;
using namespace quarvelsim;

namespace {

// Shared between run_command and the signal handler, hence the type that a handler may access. 0
// means there is no child to signal.
volatile sig_atomic_t child_pid = 0;

// Uses only kill, which is async-signal-safe. The test for > 0 matters, as kill with pid 0 would
// signal the launcher's whole process group.
void forward_signal(int signal_number) {
  if (child_pid > 0) ::kill(child_pid, signal_number);
}

std::string read_platform_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read platform description " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

fs::path make_session_dir(const LauncherOptions& options) {
  if (options.session_dir) return *options.session_dir;
  std::string pattern = (fs::temp_directory_path() / "quarvelsim-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot create a session folder: ") +
                             std::strerror(errno));
  }
  return pattern;
}

// The inference tool is installed next to the launcher.
fs::path tool_path() {
  // The link names the running binary whatever argv[0] or the working directory is.
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / TOOL_NAME;
  if (!fs::exists(tool))
    throw std::runtime_error("the inference tool " + tool.string() + " is missing");
  return tool;
}

// Runs the command in the session and returns its exit status, 128 + signal if it was killed.
int run_command(const Session& session, const std::vector<std::string>& command) {
  // The colon is added only before a non-empty PATH: an empty entry would mean the current
  // directory.
  const char* path = std::getenv("PATH");
  const std::string search_path =
      session.bin_dir().string() + (path && *path ? std::string(":") + path : "");
  ::setenv("PATH", search_path.c_str(), 1);
  ::setenv(SESSION_ENV, session.dir().c_str(), 1);

  std::vector<char*> argv;
  // The pointers borrow the strings of command, which stay alive until the exec.
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // No SA_RESTART is set, so a forwarded signal can interrupt waitpid with EINTR; the loop below
  // then waits again. Exec puts caught signals back to their default action in the command.
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &forward, nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    // Reached only in the child, when the exec fails. It must leave by _exit, not by returning or
    // throwing, or it would go on to main's cleanup and remove the session folder under the
    // parent.
    std::fprintf(stderr, "quarvelsim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  child_pid = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw std::runtime_error(std::string("cannot wait for the command: ") + std::strerror(errno));
  }
  // Once reaped, the pid may be given to another process, so the handler must stop using it.
  child_pid = 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  LauncherOptions options;
  try {
    options = parse_launcher_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "quarvelsim: " << e.what() << "\n" << LAUNCHER_USAGE << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << LAUNCHER_USAGE << "\n";
    return 0;
  }

  // Declared outside the try so that the cleanup still finds the folder when a later step throws.
  // It stays empty if the failure came before the folder was chosen.
  fs::path dir;
  int status = 1;
  try {
    PlatformDescription platform =
        parse_description(options.platform_file ? read_platform_file(*options.platform_file) : "");
    if (options.time_scale) platform.time_scale = *options.time_scale;
    const fs::path tool = tool_path();
    // Must come before run_command forks: the command inherits the mount namespace from this
    // process.
    if (options.data_tree) use_data_tree(*options.data_tree, INSTALLED_DATA_TREE);
    dir = make_session_dir(options);
    const Session session = Session::create(dir, platform, tool);
    status = run_command(session, options.command);
  } catch (const std::exception& e) {
    std::cerr << "quarvelsim: " << e.what() << "\n";
    status = 1;
  }
  // Only a folder made here is removed. A failed removal does not change the exit status.
  if (!options.session_dir && !dir.empty()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return status;
}
