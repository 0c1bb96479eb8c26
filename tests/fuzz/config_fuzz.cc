// Fuzz target of the configuration reader: any bytes as the text of a configuration file, read
// on a simulated host with two modules. Every fault of the input must end as an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/logger.h"
#include "sim/testing/scoped_session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Reading discovers the modules, so it needs a platform and a logger.
  static quarvelsim::testing::ScopedSession session;
  spdlog::register_logger(std::make_shared<spdlog::logger>(
      qit::LOGGER_NAME, std::make_shared<spdlog::sinks::null_sink_mt>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    qit::parse_config(nlohmann::json::parse(text));
  } catch (const std::exception&) {
    // Refusing bad input with an error is the reader's job.
  }
  return 0;
}
