#include <exception>
#include <iostream>

#include "app/integration_tool.h"
#include "app/logger.h"

int main(int argc, char** argv) {
  try {
    qit::create_logger();
  } catch (const std::exception& e) {
    // Nothing can be logged without the log file; say why on stderr and stop.
    std::cerr << "Can't create the log file ." << qit::LOGGER_NAME << ".log: " << e.what() << '\n';
    return 1;
  }

  try {
    IntegrationTool tool(argc, argv);
    tool.run();
    return tool.exit_status();
  } catch (const std::exception& e) {
    qit::get_logger()->critical("Caught exception: <{}>.", e.what());
    return 1;
  }
  return 0;
}
