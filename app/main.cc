#include <exception>
#include <iostream>

#include "app/cli.h"
#include "app/integration_tool.h"
#include "app/interrupts.h"
#include "app/logger.h"
#include "inference/exit_cleanup.h"
#include "inference/throttling_guard.h"
#include "reports/summary_gate.h"

int main(int argc, char** argv) {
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
  // modules.
  qit::InterruptHandler interrupts(
      [] {
        qit::close_summaries();
        qit::stop_all_inference();
      },
      qit::restore_throttling);

  int status = 0;
  try {
    IntegrationTool tool(argc, argv);
    tool.run();
    status = tool.exit_status();
  } catch (const std::exception& e) {
    interrupts.settle();
    // Whatever the error left behind: no inference tool keeps running, no module stays
    // without its protection.
    qit::stop_all_inference();
    qit::get_logger()->critical("Caught exception: <{}>.", e.what());
    return 1;
  }
  interrupts.settle();
  return status;
}
