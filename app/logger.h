#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace qit {

/// Name of the one program-wide logger; the log file is "." + this + ".log".
inline const std::string LOGGER_NAME = "quarvel_accelerator_integration_tool";

/// Builds the logger (console at info, file at trace) and registers it.
/// Raises spdlog::spdlog_ex when the log file cannot be created or the name is taken.
void create_logger();

/// Returns the registered logger, or an empty handle (after a note on stderr) when none is.
std::shared_ptr<spdlog::logger> get_logger();

}  // namespace qit
