#pragma once

#include <signal.h>

#include <string>

#include "sim/model/description.h"
#include "sim/model/device_store.h"
#include "sim/model/network_file.h"
#include "sim/model/rates.h"
#include "sim/model/session.h"
#include "sim/tool/tool_args.h"

namespace quarvelsim {

/// How a run ended: the exit status, or the stop signal to end the process with.
struct RunOutcome {
  int status = 0;
  int signal = 0;
};

/// One run of a network on a module: the module is loaded while it runs, and the run reports
/// its frame rate once per virtual second on standard output and in the CSV file.
class InferenceRun {
 public:
  /// `stop_signals` are blocked by the caller; the run waits for them.
  InferenceRun(const ToolArgs& args, const Session& session, const DeviceDescription& device,
               NetworkFile network, const sigset_t& stop_signals);

  /// Runs until the time is up, a stop signal arrives or a fault ends it. Errors go to stderr.
  RunOutcome run();

 private:
  // Marks the module loaded by this process; false when another tool runs on it.
  bool acquire();
  void release();
  // Waits until virtual time `until`; returns the stop signal that came first, or 0.
  int wait_until(double until);
  // The rates right now, with the host's PCIe budget shared among the loaded modules.
  InferenceRates current_rates();
  void account(double now);
  void report(double now);
  bool write_csv(double now);

  const ToolArgs args_;
  const Session& session_;
  const DeviceDescription device_;
  const NetworkFile network_;
  const DeviceStore store_;
  const sigset_t stop_signals_;
  const std::string network_file_name_;

  double start_ = 0;
  double last_ = 0;
  double frames_ = 0;
  double sent_mbit_ = 0;
  double received_mbit_ = 0;
};

}  // namespace quarvelsim
