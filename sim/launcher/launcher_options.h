#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarvelsim {

/// The launcher's command line: quarvelsim [--platform FILE] [--time-scale X] [--session DIR]
/// [--data-tree DIR] [--] COMMAND [ARGS...]
struct LauncherOptions {
  std::optional<std::string> platform_file;
  std::optional<double> time_scale;
  std::optional<std::string> session_dir;  // kept after COMMAND ends
  std::optional<std::string> data_tree;    // seen by COMMAND in place of the installed data
  std::vector<std::string> command;
  bool help = false;  // -h or --help: show the usage and run nothing
};

inline constexpr char LAUNCHER_USAGE[] =
    "usage: quarvelsim [--platform FILE] [--time-scale X] [--session DIR] [--data-tree DIR] [--] "
    "COMMAND [ARGS...]";

/// Reads the arguments after the program name. Options end at "--" or at the first argument
/// that is not one; -h or --help among them asks for the usage alone. Raises
/// std::invalid_argument saying what is wrong.
LauncherOptions parse_launcher_options(const std::vector<std::string>& args);

}  // namespace quarvelsim
