#include "app/cli.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "app/install_paths.h"
#include "app/logger.h"

void generate_config(const std::string& path) {
  // Opening the target truncates it: were it the example itself, the example would be lost.
  std::error_code ignored;
  if (std::filesystem::equivalent(default_config, path, ignored)) {
    throw std::runtime_error("Can't generate the configuration into " + path +
                             ": it is the installed example " + default_config + " itself");
  }
  {
    std::ifstream source(default_config, std::ios::binary);
    std::ofstream target(path, std::ios::binary | std::ios::trunc);
    if (source && target) target << source.rdbuf();
  }
  throw CLI::Success();
}

namespace qit::cli {
namespace {

// The command line's options; `generate` runs for -g.
void define_options(CLI::App& app, std::string& input_file,
                    std::function<void(const std::string&)> generate) {
  app.add_flag_function(
      "-v,--version",
      [](std::int64_t) {
        std::cout << "version: " << QuarvelIntegrationToolVersion << std::endl;
        throw CLI::Success();
      },
      "Print program version and exit");
  app.add_option("input-file", input_file, "e.g. " + default_config)->required();
  app.add_option_function<std::string>("-g,--generate-config", std::move(generate),
                                       "Generate default config file at given path, will "
                                       "override existing file");
}

}  // namespace

void answer_help_and_version(int argc, char** argv) {
  CLI::App app{AppName};
  std::string input_file;
  bool generate = false;
  // -g is answered by the full reading, with the log; here it only ends the parse as it would.
  define_options(app, input_file, [&generate](const std::string&) {
    generate = true;
    throw CLI::Success();
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cerr << app.help() << std::flush;
    std::exit(1);
  } catch (const CLI::Success&) {
    if (!generate) std::exit(0);  // the version, printed on the way
  } catch (const CLI::ParseError&) {
    // Read again with the log, which keeps what was wrong.
  }
}

std::string read_cli(int argc, char** argv) {
  CLI::App app{AppName};
  auto logger = get_logger();
  logger->trace("reading cli");

  std::string input_file;
  define_options(app, input_file, [](const std::string& path) { generate_config(path); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cerr << app.help() << std::flush;
    std::exit(1);
  } catch (const CLI::Success&) {
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    std::exit(1);
  }

  logger->trace("read input file: {}", input_file);
  return input_file;
}

}  // namespace qit::cli
