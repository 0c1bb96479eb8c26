#include "inference/infer_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/errors.h"
#include "app/logger.h"
#include "inference/exit_cleanup.h"
#include "inference/tool_processes.h"

namespace qit {
namespace {

const std::string TOOL = "quarvelrtcli";
// The tool's environment entry is built in a buffer of 8192 bytes.
constexpr std::size_t MAX_PATH_LENGTH = 8185;

// Everything the child needs, made before forking: between fork and exec the child only makes
// async-signal-safe calls (another thread may hold the allocator's or the logger's lock).
// Not movable: argv and envp point into the plan's own strings.
struct ChildPlan {
  ChildPlan(std::vector<std::string> arguments, int log);
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;

  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string path_entry;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // the PATH search of exec, spelled out
  std::string refusal;                  // why the tool must not be started; empty when it may
  int log_fd;
};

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

// The child's side of run(): only async-signal-safe calls, no allocation, no logging.
[[noreturn]] void exec_tool(const ChildPlan& plan) {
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

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

InferRunner::InferRunner(std::shared_ptr<IDevice> device,
                         std::shared_ptr<DeviceTempList> temperatures, InferMode mode)
    : device_(std::move(device)), logger_(get_logger()), id_(device_->id()), mode_(mode) {
  logger_->trace("[{}] initiating inference runner", id_);
  subscriber_ = std::make_unique<NotificationSubscriber>(
      device_->get(),
      [this](const std::string& device_id, quarvelrt::quarvel_notification_id_t id,
             quarvelrt::quarvel_notification_message_parameters_t body,
             std::shared_ptr<DeviceTempList> list) { on_notification(device_id, id, body, list); },
      std::move(temperatures));
}

InferRunner::~InferRunner() {
  subscriber_.reset();
  end_child();
}

void InferRunner::run(const std::string& network_path, const std::string& input_files,
                      const std::string& csv_path, unsigned seconds) {
  if (subscriber_->subscribe() == 0) {
    logger_->error("InferRunner failed subscribing to device event, exiting.");
    end_program(1);
  }
  // A run started over a running one must not leave that one's tool behind.
  end_child();
  const std::string& id = id_;
  const std::string mode_text = InferMode::ToString(mode_);
  infer_output_path_ = "." + id + "-" + base_name(network_path) + "(" + mode_text + ")" + ".log";

  const int log_fd =
      ::open(infer_output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    throw OpenInferLogFileError("Failed creating inference log at " + infer_output_path_ + ": " +
                                std::strerror(errno));
  }

  std::vector<std::string> args = {
      TOOL,      "run",           network_path,           "-s", id, "--mode",
      mode_text, "--time-to-run", std::to_string(seconds)};
  if (!csv_path.empty()) args.insert(args.end(), {"--csv", csv_path});
  if (!input_files.empty()) args.insert(args.end(), {"--input-files", input_files});
  std::string command_line;
  for (const auto& arg : args) command_line += arg + " ";
  const ChildPlan plan(std::move(args), log_fd);

  // The child may not use the logger, so its one line is written here.
  logger_->trace("[{}] running {}", id, command_line);
  pid_t pid = 0;
  try {
    pid = ToolProcesses::instance().start([&plan] { exec_tool(plan); });
  } catch (const ForkFailed&) {
    ::close(log_fd);
    logger_->critical("Failed to fork");
    end_program(1);
  } catch (...) {
    ::close(log_fd);
    throw;
  }
  ::close(log_fd);
  pid_ = pid;
  logger_->trace("[{}] child {} is running inference[{}] (see {})", id, pid_, network_path,
                 infer_output_path_);
}

void InferRunner::stop() {
  logger_->trace("[{}] stopping inference [{}]", id_, pid_);
  // Before the first run there is nothing to end or wait for.
  if (pid_ != 0) {
    end_child();
    ToolProcesses::instance().wait_for_all();
  }
  logger_->trace("[{}] stopped [{}]", id_, pid_);
  std::unique_lock<std::mutex> lock(observers_mutex_);
  observers_.clear();
  // No observer may touch the test's state once stop() has returned; an observer that stops
  // the runner itself is the one call that is not waited for.
  const auto self = std::this_thread::get_id();
  observers_idle_.wait(lock, [&] {
    return std::all_of(delivering_.begin(), delivering_.end(),
                       [&](std::thread::id thread) { return thread == self; });
  });
}

bool InferRunner::is_running() {
  return pid_ != 0 && ToolProcesses::instance().running(pid_);
}

std::string InferRunner::get_infer_output_path() {
  return infer_output_path_;
}

void InferRunner::observe(Observer observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  observers_.push_back(std::move(observer));
}

void InferRunner::end_child() {
  if (pid_ == 0) return;
  const auto grace = ToolProcesses::stop_grace();
  if (!ToolProcesses::instance().end(pid_, SIGUSR1, grace)) {
    logger_->warn(
        "[{}] the inference tool (process {}) did not end within {} ms of its stop "
        "signal; killed it",
        id_, pid_, grace.count());
  }
}

void InferRunner::on_notification(const std::string& device_id,
                                  quarvelrt::quarvel_notification_id_t id,
                                  const quarvelrt::quarvel_notification_message_parameters_t& body,
                                  const std::shared_ptr<DeviceTempList>& temperatures) {
  InferRunSubscriptionStatus status = OTHER_EVENT;
  if (id == quarvelrt::QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM) {
    std::uint32_t zone;
    std::memcpy(&zone, body.raw, sizeof zone);
    if (zone != quarvelrt::QUARVEL_TEMPERATURE_ZONE_RED) {
      logger_->trace("received non-red temperature notification {} from device [{}]", zone,
                     device_id);
      return;
    }
    float ts0, ts1;
    std::memcpy(&ts0, body.raw + 8, sizeof ts0);
    std::memcpy(&ts1, body.raw + 12, sizeof ts1);
    logger_->trace("received red temperature notification from device [{}]. ts0: {} ts1: {}",
                   device_id, ts0, ts1);
    if (temperatures) {
      DeviceTemp reading;
      reading.ts0 = ts0;
      reading.ts1 = ts1;
      reading.average = (ts1 + ts0) * 0.5f;
      reading.device_id = device_id;
      reading.has_power = false;
      std::lock_guard<std::mutex> lock(temperatures->mutex);
      temperatures->readings.push_back(reading);
    }
    status = OVERTEMPERATURE;
  } else if (id == quarvelrt::QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM) {
    status = OVERCURRENT;
  }

  logger_->trace("received {} notification from device [{}]. stopping inference",
                 static_cast<int>(status), device_id);
  std::vector<Observer> observers;
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    observers = observers_;
    delivering_.push_back(std::this_thread::get_id());
  }
  // Called without the lock, so that an observer may call back into the runner; stop() waits
  // for these calls to end.
  struct Done {
    InferRunner& runner;
    ~Done() {
      std::lock_guard<std::mutex> lock(runner.observers_mutex_);
      runner.delivering_.erase(std::find(runner.delivering_.begin(), runner.delivering_.end(),
                                         std::this_thread::get_id()));
      runner.observers_idle_.notify_all();
    }
  } done{*this};
  for (const auto& observer : observers) observer(status);
}

}  // namespace qit
