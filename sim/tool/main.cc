// quarvelrtcli: the inference tool of the simulated platform. It finds its session through the
// bin/ folder on PATH, because the tool is started with nothing but PATH in its environment.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/model/network_file.h"
#include "sim/model/process.h"
#include "sim/model/session.h"
#include "sim/model/virtual_clock.h"
#include "sim/tool/inference_run.h"
#include "sim/tool/tool_args.h"

using namespace quarvelsim;

namespace {

std::optional<std::filesystem::path> find_session() {
  const char* path = std::getenv("PATH");
  if (auto dir = session_dir_from_search_path(path ? path : "")) return dir;
  return session_dir_from_environment();
}

// Stop signals are taken synchronously by the run, so that it can take its network off the
// module before it ends. With the tool_ignores_stop fault SIGUSR1 is ignored instead.
sigset_t block_stop_signals(bool ignore_stop) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) {
    const bool ignored = ignore_stop && signal_number == SIGUSR1;
    ::signal(signal_number, ignored ? SIG_IGN : SIG_DFL);
    if (!ignored) sigaddset(&signals, signal_number);
  }
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

[[noreturn]] void die_of(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: when the program that started this process did so, on the monotonic clock.
  const double created_monotonic = process_created_monotonic();
  ToolArgs args;
  try {
    args = parse_tool_args(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "quarvelrtcli: " << e.what() << "\n" << TOOL_USAGE << "\n";
    return 2;
  }
  try {
    auto dir = find_session();
    if (!dir) throw std::runtime_error("no accelerator platform found (run inside quarvelsim)");
    const Session session = Session::open(*dir);
    const DeviceDescription* device = session.platform().find(args.device);
    if (device == nullptr) throw std::runtime_error("no device " + args.device);
    NetworkFile network = read_network_file(args.network);
    const sigset_t stop_signals =
        block_stop_signals(device->faults.tool_ignores_stop &&
                           device->faults.tool_ignores_stop->applies_to(args.network));
    InferenceRun run(args, session, *device, std::move(network), stop_signals,
                     session.clock().at_monotonic(created_monotonic));
    const RunOutcome outcome = run.run();
    if (outcome.signal != 0) die_of(outcome.signal);
    return outcome.status;
  } catch (const std::exception& e) {
    std::cerr << "quarvelrtcli: " << e.what() << "\n";
    return 1;
  }
}
