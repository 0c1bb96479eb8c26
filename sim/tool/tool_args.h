#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarvelsim {

/// The inference tool's command line:
/// run NETWORK -s DEVICE_ID --mode hw_only|streaming --time-to-run SECONDS [--csv PATH]
/// [--input-files TEXT]
struct ToolArgs {
  std::string network;
  std::string device;
  std::string mode;
  double time_to_run = 0;  // virtual seconds
  std::optional<std::string> csv;
  std::optional<std::string> input_files;
};

inline constexpr char TOOL_USAGE[] =
    "usage: quarvelrtcli run NETWORK -s DEVICE_ID --mode hw_only|streaming --time-to-run SECONDS "
    "[--csv PATH] [--input-files TEXT]";

/// Reads the arguments after the program name. Raises std::invalid_argument saying what is wrong.
ToolArgs parse_tool_args(const std::vector<std::string>& args);

}  // namespace quarvelsim
