#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/cli.h"
#include "app/integration_tool.h"
#include "app/interrupts.h"
#include "app/logger.h"
#include "inference/throttling_guard.h"
#include "inference/throttling_restore.h"
#include "reports/atomic_file.h"
#include "reports/summary_gate.h"

int main(int argc, char** argv) {
  // An ignored SIGCHLD, inherited from whoever started the program, would have the kernel
  // collect the inference tools on its own, and a tool's process id could be signalled after
  // it was handed to another process.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGCHLD, &default_action, nullptr);

  // Help and version leave no log file behind.
  qit::cli::answer_help_and_version(argc, argv);
  try {
    qit::create_logger();
  } catch (const std::exception& e) {
    // Nothing can be logged without the log file; say why on stderr and stop.
    std::cerr << "Can't create the log file ." << qit::LOGGER_NAME << ".log: " << e.what() << '\n';
    return 1;
  }

  // Before any other thread starts: the guard is a copy of this process, and every thread
  // inherits the blocked interrupt signals.
  qit::start_throttling_guard();
  // An interrupted run writes no summary: its last records would show the interrupt, not the
  // modules. Once the final summaries are being written the run has ended, and an interrupt
  // changes nothing. Never destroyed: its thread may take a signal while the process exits.
  static auto* interrupts = new qit::InterruptHandler(
      [] {
        if (!qit::close_summaries()) return false;
        qit::stop_all_inference();
        return true;
      },
      [] {
        qit::restore_throttling();
        remove_unfinished_writes();
      });

  int status = 0;
  try {
    IntegrationTool tool(argc, argv);
    tool.run();
    status = tool.exit_status();
  } catch (const std::exception& e) {
    interrupts->settle();
    // Whatever the error left behind: no inference tool keeps running, no module stays
    // without its protection.
    qit::stop_all_inference();
    qit::get_logger()->critical("Caught exception: <{}>.", e.what());
    // Not return: an interrupt that comes now still finds the logger to say why the process
    // ends, which the teardown of the program's static objects would take from it.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  interrupts->settle(status);
  return status;
}
