/*
 * Walks the arguments with a single index shared by the main loop and the lambda that fetches
 * option values. Whatever is left when the loop stops becomes the command, passed on untouched;
 * each problem is thrown as std::invalid_argument.
 */
#include "sim/launcher/launcher_options.h"

#include <cmath>
#include <stdexcept>

namespace quarvelsim {
namespace {

double parse_time_scale(const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The length test refuses trailing text such as "25x", and isfinite refuses "inf" and "nan",
  // which stod accepts. Empty text passes the length test (0 == 0) but fails on value 0.
  if (used != text.size() || !std::isfinite(value) || value <= 0) {
    throw std::invalid_argument("--time-scale needs a positive number, not \"" + text + "\"");
  }
  return value;
}

}  // namespace

LauncherOptions parse_launcher_options(const std::vector<std::string>& args) {
  LauncherOptions options;
  std::size_t i = 0;
  auto value_of = [&](const std::string& option) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Step over "--" so that the command starts after it.
      ++i;
      break;
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    }
    if (arg == "--platform") {
      options.platform_file = value_of(arg);
    } else if (arg == "--time-scale") {
      options.time_scale = parse_time_scale(value_of(arg));
    } else if (arg == "--session") {
      options.session_dir = value_of(arg);
    } else if (arg == "--data-tree") {
      options.data_tree = value_of(arg);
    } else if (arg.rfind("-", 0) == 0) {
      throw std::invalid_argument("unknown option " + arg);
    } else {
      break;
    }
  }
  options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (options.command.empty()) throw std::invalid_argument("no command to run");
  return options;
}

}  // namespace quarvelsim
