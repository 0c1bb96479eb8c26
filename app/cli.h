#pragma once

#include <string>

namespace qit::cli {

inline const std::string AppName = "Quarvel Integration Tool";

/// Answers -h (usage on standard error, status 1) and -v (status 0) and ends the process, before
/// anything is written; returns for every other command line.
void answer_help_and_version(int argc, char** argv);
/// Reads the command line and returns the configuration file path. Ends the process itself
/// for -v and -g (status 0), for -h and for a malformed command line (status 1).
std::string read_cli(int argc, char** argv);

}  // namespace qit::cli

inline const std::string QuarvelIntegrationToolVersion = "1.19.0";

/// Copies the installed default configuration to `path`, then signals CLI11's success. Raises
/// std::runtime_error when `path` is the installed configuration itself.
void generate_config(const std::string& path);
