#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include <quarvelrt/quarvelrt.h>

#include "device/device.h"
#include "device/notification_subscriber.h"
#include "inference/infer_mode.h"

namespace qit {

struct ChildPlan;

/// Keeps one network running on one device: starts the inference tool `quarvelrtcli` as a
/// child process with its output in a per-run log file, and passes the device's red
/// temperature and over-current alarms to the observers as statuses while it runs.
class InferRunner {
 public:
  using Observer = std::function<void(InferRunSubscriptionStatus)>;

  /// `temperatures` may be empty; when given, a red temperature alarm appends a reading to it.
  InferRunner(std::shared_ptr<IDevice> device, std::shared_ptr<DeviceTempList> temperatures,
              InferMode mode);
  /// Unsubscribes from the alarms and ends a child still running, as stop() ends its own.
  virtual ~InferRunner();
  InferRunner(const InferRunner&) = delete;
  InferRunner& operator=(const InferRunner&) = delete;

  /// Starts the tool on `network_path` for `seconds` and returns while it runs.
  /// `input_files` and `csv_path` may be empty. Ends the program (status 1) when the alarms
  /// cannot be subscribed or the process cannot fork.
  virtual void run(const std::string& network_path, const std::string& input_files,
                   const std::string& csv_path, unsigned seconds);
  /// Sends SIGUSR1 to this runner's child, kills it when it has not ended within
  /// ToolProcesses::stop_grace(), then waits until no tool the program started runs any more
  /// (other runners' tools included). Drops every observer and returns only when no
  /// observer call is under way, unless called by an observer.
  virtual void stop();
  /// Whether this run's tool still runs. Collects it once it has ended.
  virtual bool is_running();
  /// How the current run's tool ended (a wait status), once it has been collected.
  std::optional<int> exit_status() const;
  /// The log file of the current run; empty before the first run.
  virtual std::string get_infer_output_path();

  /// One run of run_together().
  struct Launch {
    InferRunner* runner = nullptr;
    std::string network_path;
    std::string input_files;
    std::string csv_path;
    unsigned seconds = 0;
    std::exception_ptr error;  // set by run_together() when this run could not start
  };
  /// Starts each launch's run as run() does, but creates every tool's process back to back in
  /// one go, so that the runs begin together however busy the machine is. A launch that cannot
  /// start gets its error and the others still run; ends the program (status 1) as run() does.
  static void run_together(std::vector<Launch>& launches);

  /// The program clock's times just before and just after the current run's tool process was
  /// created, the moment the tool dates its run from; both 0 before the first run.
  double started_after() const { return started_after_; }
  double started_before() const { return started_before_; }

  /// Adds an observer; observers stay until the next stop().
  void observe(Observer observer);

 protected:
  /// Ends this runner's own child, if it runs: its stop signal, then SIGKILL after the grace.
  void end_child();

  std::shared_ptr<IDevice> device_;
  std::shared_ptr<spdlog::logger> logger_;
  // Taken at construction: stopping a run never depends on a device that still answers.
  const std::string id_;

 private:
  // Everything run() does before the fork: the log file, the tool's command line. Raises
  // OpenInferLogFileError.
  std::unique_ptr<ChildPlan> prepare(const std::string& network_path,
                                     const std::string& input_files, const std::string& csv_path,
                                     unsigned seconds);
  // Takes on the child forked from `plan` between the two clock readings.
  void adopt(const ChildPlan& plan, pid_t pid, double created_after, double created_by);
  // Runs on the runtime's notification thread.
  void on_notification(const std::string& device_id, quarvelrt::quarvel_notification_id_t id,
                       const quarvelrt::quarvel_notification_message_parameters_t& body,
                       const std::shared_ptr<DeviceTempList>& temperatures);

  InferMode mode_;
  std::mutex observers_mutex_;
  std::condition_variable observers_idle_;
  std::vector<Observer> observers_;
  std::vector<std::thread::id> delivering_;  // threads calling observers right now
  std::string infer_output_path_;
  pid_t pid_ = 0;  // 0: no child started yet
  double started_after_ = 0;
  double started_before_ = 0;
  // Last member: destroyed first, so no alarm arrives while the rest is torn down.
  std::unique_ptr<NotificationSubscriber> subscriber_;
};

}  // namespace qit
