/*
 * Starts programs as child processes, collects what they print and how they end, and prepares and
 * reads the files of a tool run. run_config writes the input files and hands over to
 * run_tool_on_platform, which builds the launcher's command line for run_command. That function
 * ties the child to two pipes, drains both to their end and only then waits for the exit status,
 * since a child blocked on a full pipe would never exit. tool_start_seconds spawns by itself with
 * the output discarded, and choose_time_scale turns its measurement into a time scale.
 */
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/install_paths.h"

extern char** environ;

namespace qit::e2e {
namespace fs = std::filesystem;

namespace {

// The error number is a parameter because the posix_spawn functions return theirs, while the other
// calls here leave it in errno.
std::runtime_error system_error(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// A pipe whose ends close with it; both ends are close-on-exec, so only the duplicates the
// child gets survive into it.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_.data(), O_CLOEXEC) != 0) throw system_error("pipe2", errno);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  // A copy would close the same descriptor numbers a second time, when they may already belong to
  // something else.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  // Marks the end as closed with -1, so the destructor passes over an end that run_command has
  // closed already.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

// Ties the init and destroy calls of a spawn action list to a scope. The child carries out the
// actions in the order they were added, before it executes the program.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes until the child has closed them, without letting either fill up.
void drain(Pipe& out, Pipe& err, Outcome& outcome) {
  std::array<pollfd, 2> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw system_error("poll", errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not only POLLIN: a closed pipe may report just POLLHUP, and the read
      // returning 0 is what counts it as finished.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read per round is enough, as poll reports the pipe again while bytes remain. An
      // interrupted read leaves the pipe open for the next round; any other error finishes it just
      // as the end of the data does.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
}

// Retries when a signal interrupts the wait. A child ended by SIGKILL (9) gives 137. Waiting reaps
// the child, so call this once per pid.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_error("waitpid", errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

Outcome run_command(const std::vector<std::string>& args, const fs::path& dir) {
  if (args.empty()) throw std::runtime_error("run_command: no program given");
  Pipe out;
  Pipe err;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), STDERR_FILENO);
  // Changes the folder in the child alone; the working directory of the calling process stays as
  // it was.
  posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());

  // The pointers borrow the strings of args, which outlive the spawn call; the closing null marks
  // the end of the list.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (error != 0) throw system_error("can't start " + args[0], error);
  // The parent must let go of its write ends: while one is open, its pipe never reaches the end
  // and drain would not return.
  out.close_write();
  err.close_write();

  Outcome outcome;
  try {
    drain(out, err, outcome);
  } catch (...) {
    wait_for(pid);
    throw;
  }
  outcome.status = wait_for(pid);
  return outcome;
}

// Times each batch from the first spawn to the last exit, so the program has to end by itself when
// given no arguments. Exit statuses are ignored.
double tool_start_seconds(int at_once) {
  const std::string program = std::string(QIT_INSTALL_BINDIR) + "/quarvelrtcli";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  double slowest = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<pid_t> started;
    for (int i = 0; i < at_once; ++i) {
      pid_t pid = 0;
      const int error = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv, environ);
      if (error != 0) {
        // Reaps the children already started before the error leaves, so that none stays behind.
        for (const pid_t other : started) wait_for(other);
        throw system_error("can't start " + program, error);
      }
      started.push_back(pid);
    }
    for (const pid_t pid : started) wait_for(pid);
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  return slowest;
}

// With preferred 100, slowest 10 and a budget of 20 s, a start of 0.5 s allows 20 / 0.5 = 40,
// which is taken. A start of 4 s allows only 5, so ok is false and time_scale becomes 10.
TimeScaleChoice choose_time_scale(double preferred, double slowest, double budget_s, int at_once) {
  TimeScaleChoice choice;
  choice.start_seconds = tool_start_seconds(at_once);
  // The floor of 1e-6 keeps the division defined should the measured time come out as 0.
  choice.time_scale = std::min(preferred, budget_s / std::max(choice.start_seconds, 1e-6));
  choice.ok = choice.time_scale >= slowest;
  // Raised only after ok is set; the other way round the comparison would always hold.
  choice.time_scale = std::max(choice.time_scale, slowest);
  if (!choice.ok) {
    std::ostringstream text;
    text << "this machine took " << choice.start_seconds << " s to start " << at_once
         << " simulated tools at once; at the slowest time scale this test allows (" << slowest
         << ") that is more than the " << budget_s << " virtual seconds it can wait for them";
    choice.why = text.str();
  }
  return choice;
}

std::string tool_path() {
  return std::string(QIT_INSTALL_BINDIR) + "/quarvel_accelerator_integration_tool";
}

std::string quarvelsim_path() {
  return std::string(QIT_INSTALL_BINDIR) + "/quarvelsim";
}

Outcome run_tool_on_platform(const fs::path& dir, const std::string& platform_file,
                             const std::vector<std::string>& tool_args, double time_scale,
                             const fs::path& data_tree) {
  std::vector<std::string> args{quarvelsim_path()};
  if (!platform_file.empty()) args.insert(args.end(), {"--platform", platform_file});
  if (!data_tree.empty()) args.insert(args.end(), {"--data-tree", data_tree.string()});
  std::ostringstream scale;
  scale << time_scale;
  // What stands before "--" is for the launcher; the tool and its own arguments follow it.
  args.insert(args.end(), {"--time-scale", scale.str(), "--", tool_path()});
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  return run_command(args, dir);
}

fs::path copy_data_tree(const fs::path& dir) {
  const fs::path copy = dir / "data";
  // Existing files are not overwritten: a second copy into the same folder raises at the first
  // file already there.
  fs::copy(BASE_DIR, copy, fs::copy_options::recursive);
  return copy;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // The flush pushes buffered text out here, where a failed write can still be reported, rather
  // than in the destructor. A failed open is caught by the same test.
  if (!file.flush()) throw std::runtime_error("can't write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("can't read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

nlohmann::json read_summary(const fs::path& dir) {
  return nlohmann::json::parse(read_file(dir / "summary.json"));
}

std::vector<nlohmann::json> records_of(const nlohmann::json& summary, const std::string& json_key) {
  std::vector<nlohmann::json> records;
  // Both outer keys must exist, because operator[] on a const json object does not insert a
  // missing one. Tests without json_key are skipped.
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    if (test.is_object() && test.contains(json_key)) records.push_back(test[json_key]);
  }
  return records;
}

Outcome run_config(const fs::path& dir, const nlohmann::json& config, const std::string& platform,
                   double time_scale) {
  write_file(dir / "input.json", config.dump(2));
  std::string platform_file;
  if (!platform.empty()) {
    platform_file = (dir / "platform.json").string();
    write_file(platform_file, platform);
  }
  // The bare name is enough for the input file, as the command runs inside dir.
  return run_tool_on_platform(dir, platform_file, {"input.json"}, time_scale);
}

std::vector<fs::path> report_dirs(const fs::path& dir) {
  std::vector<fs::path> dirs;
  const fs::path root = dir / "integration_tool_reports";
  if (!fs::is_directory(root)) return dirs;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) dirs.push_back(entry.path());
  }
  // directory_iterator gives entries in no fixed order, so sorting makes the result repeatable.
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

nlohmann::json config_selecting(const std::vector<std::string>& tests) {
  // Starts as an object so that an empty selection is written as {} and not null; a test named
  // twice leaves one entry.
  nlohmann::json test_list = nlohmann::json::object();
  for (const auto& test : tests) test_list[test] = true;
  return {
      {"general_configuration",
       {{"continue_to_next_test_upon_failure", false},
        {"user_comment", "end-to-end run"},
        {"run_modules", nlohmann::json::array({"all"})},
        {"version", "1.0"}}},
      {"test_list", test_list},
      {"thermal_theta_estimation_test_parameters", nlohmann::json::object()},
      {"thermal_stress_test_parameters", nlohmann::json::object()},
      {"pcie_configuration_test_parameters", nlohmann::json::object()},
      {"pcie_throughput_test_parameters", nlohmann::json::object()},
  };
}

}  // namespace qit::e2e
