#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarvelsim::testing {

/// A real child process started by a test, its standard output and error going to one file.
/// The destructor kills and collects a child that is still running.
class ChildProcess {
 public:
  /// Starts `argv` (argv[0] a path, or a name searched on this process's PATH) with exactly
  /// `environment` ("NAME=value" entries), or with this process's environment when it is absent.
  /// Raises std::runtime_error when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv,
               const std::optional<std::vector<std::string>>& environment,
               const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal_number) const;
  /// Waits at most `timeout_s` real seconds; the exit status (128 + signal when killed), or
  /// nullopt when it still runs.
  std::optional<int> wait(double timeout_s = 30);
  /// True while it runs; does not wait.
  bool running();

 private:
  std::optional<int> collect(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs `argv` to its end (at most `timeout_s` real seconds) and returns its exit status and
/// output.
struct Completed {
  int status = -1;
  std::string output;
};
Completed run_to_completion(const std::vector<std::string>& argv,
                            const std::optional<std::vector<std::string>>& environment,
                            double timeout_s = 30);

/// The whole content of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace quarvelsim::testing
