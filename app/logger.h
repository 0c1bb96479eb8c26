#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace qit {

/// Name of the one program-wide logger; the log file is "." + this + ".log".
inline const std::string LOGGER_NAME = "quarvel_accelerator_integration_tool";

/// Builds the logger (console at info, file at trace) and registers it; the log file is
/// created afresh. Raises std::runtime_error with the reason when the log file cannot be
/// created (see open_log_file), spdlog::spdlog_ex when the name is taken.
void create_logger();

/// For a process of the program that outlives it: registers, in place of the program's
/// logger, one that appends to the log file, opened again by its name, and writes nowhere
/// else. Raises as create_logger() does.
void reopen_logger_for_appending();

/// Opens the log file `path` for writing (close-on-exec), created when missing and emptied
/// unless `append`. A symbolic link in its place is never followed, and anything but a regular
/// file is refused: the program runs as root, and a planted link would have it overwrite the
/// file it points to. Raises std::runtime_error with the reason alone, such as "it is a
/// symbolic link, which is not followed".
int open_log_file(const std::string& path, bool append);

/// Returns the registered logger, or an empty handle (after a note on stderr) when none is.
std::shared_ptr<spdlog::logger> get_logger();

}  // namespace qit
