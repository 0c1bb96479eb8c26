#pragma once

#include <signal.h>

#include <string>
#include <vector>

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
/// its frame rate at once and then once per virtual second on standard output and in the CSV
/// file. The run is dated from the creation of the tool's process, as the clock of the program
/// that started it sees it, so the tool's own start-up does not make it late.
class InferenceRun {
 public:
  /// `stop_signals` are blocked by the caller; the run waits for them. `created_at` is the
  /// virtual time the process was created.
  InferenceRun(const ToolArgs& args, const Session& session, const DeviceDescription& device,
               NetworkFile network, const sigset_t& stop_signals, double created_at);

  /// Runs until the time is up, a stop signal arrives or a fault ends it. Errors go to stderr.
  RunOutcome run();

 private:
  // A load of another module over a stretch of virtual time.
  struct OtherLoad {
    double from = 0;
    double to = 0;
    LinkDemand demand;
  };

  // Marks the module loaded by this process; false when another tool runs on it.
  bool acquire();
  void release();
  // Waits until virtual time `until`; returns the stop signal that came first, or 0.
  int wait_until(double until);
  // The loads of the other modules, running and recently ended.
  std::vector<OtherLoad> other_loads() const;
  // Waits, for a bounded real time, until every tool started by this tool's parent around this
  // run's time has made its load known or ended, or a stop signal comes.
  void await_starting_siblings() const;
  // Brings the totals up to `now`: what the run moved since its start, sharing the host's PCIe
  // budget with each other load over the time it overlapped. Worked out afresh each time, since
  // another tool dates its load back to its own process's creation once it has started.
  void account(double now);
  // Integrates the run's rates from its start to `last_` over the other loads known now.
  void integrate();
  void report(double now);
  bool write_csv(double now);

  const ToolArgs args_;
  const Session& session_;
  const DeviceDescription device_;
  const NetworkFile network_;
  const DeviceStore store_;
  const sigset_t stop_signals_;
  const std::string network_file_name_;
  const double created_at_;
  const InferenceRates standalone_;
  // The rates once the link has retrained, and when in this run that happens (or never).
  const InferenceRates retrained_;
  double retrain_at_;
  // Stretches of the run with one throttling factor, as this run saw them.
  struct ThrottleSpan {
    double from = 0;
    double to = 0;
    double factor = 1;
  };

  double start_ = 0;
  double last_ = 0;
  std::vector<ThrottleSpan> throttling_;
  double frames_ = 0;
  double sent_mbit_ = 0;
  double received_mbit_ = 0;
};

}  // namespace quarvelsim
