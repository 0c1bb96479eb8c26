/*
 * Turns the words after the program name into a ToolArgs, or throws std::invalid_argument at the
 * first thing wrong. The command and network file are taken by position. Everything after them is
 * read as option-value pairs into a map, and only once that map is complete are the required
 * options, the mode and the time checked and copied out.
 */
#include "sim/tool/tool_args.h"

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>

namespace quarvelsim {

ToolArgs parse_tool_args(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("missing command (only \"run\" is supported)");
  if (args[0] != "run")
    throw std::invalid_argument("unknown command \"" + args[0] + "\" (only \"run\" is supported)");
  if (args.size() < 2 || args[1].rfind("-", 0) == 0)
    throw std::invalid_argument("run needs a network file");

  ToolArgs parsed;
  parsed.network = args[1];
  std::map<std::string, std::string> options;
  // Each step consumes an option and its value, so an option name is expected at every even index;
  // a stray word there is refused as unexpected.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string& option = args[i];
    static const std::vector<std::string> known = {"-s", "--mode", "--time-to-run", "--csv",
                                                   "--input-files"};
    if (std::find(known.begin(), known.end(), option) == known.end()) {
      throw std::invalid_argument("unexpected argument \"" + option + "\"");
    }
    if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value");
    // emplace leaves an existing key alone and reports false, which is how a repeated option is
    // noticed.
    if (!options.emplace(option, args[i + 1]).second)
      throw std::invalid_argument(option + " is given twice");
  }
  for (const char* required : {"-s", "--mode", "--time-to-run"}) {
    if (!options.count(required))
      throw std::invalid_argument(std::string(required) + " is required");
  }
  parsed.device = options["-s"];
  parsed.mode = options["--mode"];
  if (parsed.mode != "hw_only" && parsed.mode != "streaming") {
    throw std::invalid_argument("--mode must be hw_only or streaming, not \"" + parsed.mode + "\"");
  }
  const std::string& seconds = options["--time-to-run"];
  // regex_match must cover the whole text: "3", "3." and "0.5" pass, while "-3", ".5" and "1e9"
  // are refused before stod sees them.
  static const std::regex decimal("[0-9]+(\\.[0-9]*)?");
  if (!std::regex_match(seconds, decimal)) {
    throw std::invalid_argument("--time-to-run needs a number of seconds, not \"" + seconds + "\"");
  }
  parsed.time_to_run = std::stod(seconds);
  if (options.count("--csv")) parsed.csv = options["--csv"];
  if (options.count("--input-files")) parsed.input_files = options["--input-files"];
  return parsed;
}

}  // namespace quarvelsim
