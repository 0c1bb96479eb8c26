/*
 * Runs the inference tool as a child process, ends it, and turns device alarms into statuses for
 * observers. run() and run_together() take the same path: prepare() subscribes and builds the
 * plan, ToolProcesses forks, and adopt() records the child in its runner. A pid_ of 0 means that
 * no child was started yet. Alarms arrive on another thread, so observers_ and delivering_ are
 * shared under observers_mutex_, and stop() uses them to wait for observer calls still under way.
 */
#include "inference/infer_runner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/clock.h"
#include "app/errors.h"
#include "app/logger.h"
#include "inference/throttling_restore.h"
#include "inference/tool_exec.h"
#include "inference/tool_processes.h"

namespace qit {
namespace {

// Keeps what follows the last slash: "/nets/57.qnf" gives "57.qnf", and a path without a slash
// comes back whole.
std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// id_ is read through the member device_, since the parameter has been moved from by then; this
// relies on device_ being declared before id_.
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
  // Alarms are cut off first, because end_child() can take the whole grace and a callback would
  // use this object meanwhile.
  subscriber_.reset();
  end_child();
}

std::unique_ptr<ChildPlan> InferRunner::prepare(const std::string& network_path,
                                                const std::string& input_files,
                                                const std::string& csv_path, unsigned seconds) {
  // Zero means that the subscription failed. It is checked before this run has a log file or a
  // child, so a refusal leaves neither behind.
  if (subscriber_->subscribe() == 0) {
    logger_->error("InferRunner failed subscribing to device event, exiting.");
    end_program(1);
  }
  // A run started over a running one must not leave that one's tool behind.
  end_child();
  const std::string& id = id_;
  const std::string mode_text = InferMode::ToString(mode_);
  // Device 0000:01:00.0 with "/nets/57.qnf" in hw_only mode gives
  // ".0000:01:00.0-57.qnf(hw_only).log", relative to the working directory.
  infer_output_path_ = "." + id + "-" + base_name(network_path) + "(" + mode_text + ")" + ".log";

  int log_fd = -1;
  try {
    log_fd = open_log_file(infer_output_path_, false);
  } catch (const std::runtime_error& error) {
    throw OpenInferLogFileError("Failed creating inference log at " + infer_output_path_ + ": " +
                                error.what());
  }

  // adopt() logs the network as args[2], so the path must keep its place in this list.
  std::vector<std::string> args = {
      TOOL,      "run",           network_path,           "-s", id, "--mode",
      mode_text, "--time-to-run", std::to_string(seconds)};
  if (!csv_path.empty()) args.insert(args.end(), {"--csv", csv_path});
  if (!input_files.empty()) args.insert(args.end(), {"--input-files", input_files});
  std::string command_line;
  for (const auto& arg : args) command_line += arg + " ";
  try {
    // log_fd belongs to this function until the plan is returned; after that the caller must close
    // it, itself or through adopt().
    auto plan = std::make_unique<ChildPlan>(std::move(args), log_fd);
    // The child may not use the logger, so its one line is written here.
    logger_->trace("[{}] running {}", id, command_line);
    return plan;
  } catch (...) {
    ::close(log_fd);
    throw;
  }
}

void InferRunner::adopt(const ChildPlan& plan, pid_t pid, double created_after, double created_by) {
  ::close(plan.log_fd);
  pid_ = pid;
  started_after_ = created_after;
  started_before_ = created_by;
  logger_->trace("[{}] child {} is running inference[{}] (see {})", id_, pid_, plan.args[2],
                 infer_output_path_);
}

void InferRunner::run(const std::string& network_path, const std::string& input_files,
                      const std::string& csv_path, unsigned seconds) {
  const auto plan = prepare(network_path, input_files, csv_path, seconds);
  pid_t pid = 0;
  double created_after = 0;
  try {
    // Read before the fork, and again after start() returns, so the two times enclose the moment
    // the process was created.
    created_after = clock().now();
    pid = ToolProcesses::instance().start([&plan] { exec_tool(*plan); });
  } catch (const ForkFailed&) {
    ::close(plan->log_fd);
    logger_->critical("Failed to fork");
    end_program(1);
  } catch (...) {
    ::close(plan->log_fd);
    throw;
  }
  adopt(*plan, pid, created_after, clock().now());
}

// Splits the work so that all preparation is over before the first fork. Entries of plans,
// prepared and started match by index, but not those of launches: if the second of three launches
// fails to prepare, plans[1] belongs to launches[2].
void InferRunner::run_together(std::vector<Launch>& launches) {
  std::vector<std::unique_ptr<ChildPlan>> plans;
  std::vector<Launch*> prepared;
  for (auto& launch : launches) {
    try {
      plans.push_back(launch.runner->prepare(launch.network_path, launch.input_files,
                                             launch.csv_path, launch.seconds));
      prepared.push_back(&launch);
    } catch (...) {
      launch.error = std::current_exception();
    }
  }
  std::vector<std::function<void()>> child_mains;
  for (const auto& plan : plans) {
    child_mains.emplace_back([plan = plan.get()] { exec_tool(*plan); });
  }
  std::vector<ToolProcesses::Started> started;
  try {
    started = ToolProcesses::instance().start_all(child_mains);
  } catch (...) {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      ::close(plans[i]->log_fd);
      prepared[i]->error = std::current_exception();
    }
    return;
  }
  bool fork_failed = false;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    // A negative pid marks a failed fork. The loop goes on, so that tools which did start are
    // adopted before the program ends.
    if (started[i].pid < 0) {
      ::close(plans[i]->log_fd);
      fork_failed = true;
      continue;
    }
    prepared[i]->runner->adopt(*plans[i], started[i].pid, started[i].forked_after,
                               started[i].forked_by);
  }
  if (fork_failed) {
    get_logger()->critical("Failed to fork");
    end_program(1);
  }
}

void InferRunner::stop() {
  logger_->trace("[{}] stopping inference [{}]", id_, pid_);
  // Before the first run there is nothing to end or wait for.
  if (pid_ != 0) {
    end_child();
    ToolProcesses::instance().wait_for_all();
  }
  // pid_ keeps its value, so exit_status() can still be asked about this run after stop().
  logger_->trace("[{}] stopped [{}]", id_, pid_);
  std::unique_lock<std::mutex> lock(observers_mutex_);
  observers_.clear();
  // No observer may touch the test's state once stop() has returned; an observer that stops
  // the runner itself is the one call that is not waited for.
  const auto self = std::this_thread::get_id();
  // wait() releases the mutex, which Done needs to take its thread off the list. With threads A
  // and B delivering and A calling stop(), it waits for B only.
  observers_idle_.wait(lock, [&] {
    return std::all_of(delivering_.begin(), delivering_.end(),
                       [&](std::thread::id thread) { return thread == self; });
  });
}

bool InferRunner::is_running() {
  return pid_ != 0 && ToolProcesses::instance().running(pid_);
}

std::optional<int> InferRunner::exit_status() const {
  if (pid_ == 0) return std::nullopt;
  return ToolProcesses::instance().exit_status(pid_);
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
    // The zone is read from offset 0 and the two temperatures from 8 and 12; memcpy avoids
    // alignment and aliasing trouble with the raw bytes.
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
      // Stored before the observers are called, so that they can already find it in the list;
      // readings of 100 and 110 average 105.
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
    // The copy and the entry in delivering_ are made under one lock, so stop() either clears the
    // observers before they are copied or sees this thread and waits for it.
    observers = observers_;
    delivering_.push_back(std::this_thread::get_id());
  }
  // Called without the lock, so that an observer may call back into the runner; stop() waits
  // for these calls to end.
  struct Done {
    InferRunner& runner;
    // As a destructor this also runs when an exception from an observer unwinds the call;
    // otherwise the entry would stay and stop() would wait for ever.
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
