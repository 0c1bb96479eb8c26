#include "app/logger.h"

#include <iostream>

#include <spdlog/sinks/basic_file_sink.h>

#include "app/console_block.h"

namespace qit {

void create_logger() {
  // Writes above the tests' status block instead of tearing it.
  auto console = std::make_shared<ConsoleSink>();
  console->set_level(spdlog::level::info);
  console->set_pattern("%v");

  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>("." + LOGGER_NAME + ".log", true);
  file->set_pattern("[%P:%t] %+");
  file->set_level(spdlog::level::trace);

  auto logger =
      std::make_shared<spdlog::logger>(LOGGER_NAME, spdlog::sinks_init_list{console, file});
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
}

std::shared_ptr<spdlog::logger> get_logger() {
  auto logger = spdlog::get(LOGGER_NAME);
  if (!logger) {
    std::cerr << "can't get logger\n";
  }
  return logger;
}

}  // namespace qit
