#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include <quarvelrt/quarvelrt.h>

#include "device/device.h"
#include "device/notification_subscriber.h"
#include "inference/infer_mode.h"

namespace qit {

/// Keeps one network running on one device: starts the inference tool `quarvelrtcli` as a
/// child process with its output in a per-run log file, and passes the device's red
/// temperature and over-current alarms to the observers as statuses while it runs.
class InferRunner {
 public:
  using Observer = std::function<void(InferRunSubscriptionStatus)>;

  /// `temperatures` may be empty; when given, a red temperature alarm appends a reading to it.
  InferRunner(std::shared_ptr<IDevice> device, std::shared_ptr<DeviceTempList> temperatures,
              InferMode mode);
  /// Unsubscribes from the alarms; a child still running is left alone.
  virtual ~InferRunner();
  InferRunner(const InferRunner&) = delete;
  InferRunner& operator=(const InferRunner&) = delete;

  /// Starts the tool on `network_path` for `time_to_run` seconds and returns while it runs.
  /// `input_files` and `csv_path` may be empty. Ends the program (status 1) when the alarms
  /// cannot be subscribed or the process cannot fork.
  virtual void run(const std::string& network_path, const std::string& input_files,
                   const std::string& csv_path, const std::string& time_to_run);
  /// Sends SIGUSR1 to this runner's child, then waits until the program has no child process
  /// left at all (other runners' children included). Drops every observer.
  virtual void stop();
  /// Whether this run's tool still runs. Collects it once it has ended.
  virtual bool is_running();
  /// The log file of the current run; empty before the first run.
  virtual std::string get_infer_output_path();

  /// Adds an observer; observers stay until the next stop().
  void observe(Observer observer);

 protected:
  std::shared_ptr<IDevice> device_;
  std::shared_ptr<spdlog::logger> logger_;

 private:
  // Runs on the runtime's notification thread.
  void on_notification(const std::string& device_id, quarvelrt::quarvel_notification_id_t id,
                       const quarvelrt::quarvel_notification_message_parameters_t& body,
                       const std::shared_ptr<DeviceTempList>& temperatures);
  void forget_child();

  InferMode mode_;
  std::mutex observers_mutex_;
  std::vector<Observer> observers_;
  std::string infer_output_path_;
  pid_t pid_ = 0;  // 0: no child started yet
  // Refers to exactly this run's child, so that neither a signal nor a status query can ever
  // reach another process that got the same pid after the child was collected elsewhere.
  int child_fd_ = -1;
  // Last member: destroyed first, so no alarm arrives while the rest is torn down.
  std::unique_ptr<NotificationSubscriber> subscriber_;
};

}  // namespace qit
