#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

// Running the installed tool as a user would, in a folder of its own, and reading what it leaves.
namespace qit::e2e {

/// What a finished command left: its exit status (128 + signal when killed) and its output.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `args` (args[0] is the program, looked up on PATH when it has no slash) in `dir`, with
/// no standard input, and waits for it. Raises std::runtime_error when it cannot be started.
Outcome run_command(const std::vector<std::string>& args, const std::filesystem::path& dir);

/// The installed tool and the simulator's launcher.
std::string tool_path();
std::string quarvelsim_path();

/// Real seconds this machine takes, at the moment, to start `at_once` simulated inference tools
/// together until each has read its arguments: the slowest of three tries. Under virtual time
/// each of those seconds is time_scale seconds of a tool that has not begun its work.
double tool_start_seconds(int at_once);

/// A time scale for a test whose tools must start within `budget_s` virtual seconds: `preferred`
/// when the machine starts `at_once` tools fast enough for it, slower when it is busy, and never
/// below `slowest`. `ok` is false when even `slowest` would not hold; `why` then says so with
/// the figures measured, for the test's skip message.
struct TimeScaleChoice {
  double time_scale = 0;
  double start_seconds = 0;
  bool ok = false;
  std::string why;
};
TimeScaleChoice choose_time_scale(double preferred, double slowest, double budget_s, int at_once);

/// Runs the installed tool with `tool_args` in `dir` under a fresh simulated platform session;
/// `platform_file` empty means the simulator's default host. A `data_tree` makes the tool see
/// that folder in place of its installed data tree (see copy_data_tree).
Outcome run_tool_on_platform(const std::filesystem::path& dir, const std::string& platform_file,
                             const std::vector<std::string>& tool_args, double time_scale = 100,
                             const std::filesystem::path& data_tree = {});

/// Writes `config` to `dir`/"input.json" and, when `platform` is not empty, the platform to
/// `dir`/"platform.json", then runs the tool on them as run_tool_on_platform does.
Outcome run_config(const std::filesystem::path& dir, const nlohmann::json& config,
                   const std::string& platform = "", double time_scale = 100);

/// Copies the installed data tree (networks, inputs, references) to `dir`/"data" and returns
/// that folder, so that a test can alter or remove files in it and hand it to
/// run_tool_on_platform. Raises when it cannot.
std::filesystem::path copy_data_tree(const std::filesystem::path& dir);

/// Writes `text` to `path`, replacing it. Raises when it cannot.
void write_file(const std::filesystem::path& path, const std::string& text);
/// The whole content of `path`. Raises when it cannot be read.
std::string read_file(const std::filesystem::path& path);
/// The parsed "summary.json" of `dir`.
nlohmann::json read_summary(const std::filesystem::path& dir);
/// The records written under `json_key` (a test's summary key) in `summary`, in order.
std::vector<nlohmann::json> records_of(const nlohmann::json& summary, const std::string& json_key);
/// The report directories under `dir`/integration_tool_reports, sorted by name.
std::vector<std::filesystem::path> report_dirs(const std::filesystem::path& dir);

/// A valid configuration that selects `tests` (test-list keys) on every module, each section
/// at its defaults; callers adjust it before writing it.
nlohmann::json config_selecting(const std::vector<std::string>& tests);

using qit::testing::TempDir;

/// Name of the hidden log file the tool writes in its working directory.
inline const std::string kLogFile = ".quarvel_accelerator_integration_tool.log";

}  // namespace qit::e2e
