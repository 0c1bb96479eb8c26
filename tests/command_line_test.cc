// The installed tool's command line, run directly as a user would: none of these cases needs a
// module, so no simulated platform is started.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_paths.h"
#include "tests/support/run_tool.h"

namespace {

using qit::e2e::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Runs the tool with a fresh temporary folder as its working folder, so relative names such as
// "generated.json" land there and `file` finds them.
class CommandLine : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> command{qit::e2e::tool_path()};
    command.insert(command.end(), args.begin(), args.end());
    return qit::e2e::run_command(command, dir_.path());
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  qit::e2e::TempDir dir_;
};

TEST_F(CommandLine, VersionIsOneLineAndSuccess) {
  const auto outcome = run({"-v"});
  EXPECT_EQ(outcome.status, 0);
  // The full text is compared, so a new version number has to be entered here and in
  // `VersionWinsOverGenerate`.
  EXPECT_EQ(outcome.out, "version: 1.19.0\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(CommandLine, GenerateCopiesTheInstalledDefault) {
  const auto outcome = run({"-g", "generated.json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(qit::e2e::read_file(file("generated.json")), qit::e2e::read_file(default_config));
}

// A file longer than the example shows whether it was replaced or merely written over.
TEST_F(CommandLine, GenerateReplacesAnExistingFile) {
  const std::string example = qit::e2e::read_file(default_config);
  // With an example of 1000 bytes the old file holds 2000, and writing without truncation would
  // leave 1000 trailing x's for the comparison to catch.
  qit::e2e::write_file(file("generated.json"), std::string(example.size() * 2, 'x'));
  const auto outcome = run({"-g", "generated.json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(qit::e2e::read_file(file("generated.json")), example);
}

// No input.json exists in the folder, so a tool that went on to run it would report that it can't
// open the file, as `MissingConfigurationFileEndsTheRun` shows. The absence of that message proves
// the input was left alone.
TEST_F(CommandLine, GenerateWithInputFileRunsNothing) {
  const auto outcome = run({"-g", "generated.json", "input.json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(qit::e2e::read_file(file("generated.json")), qit::e2e::read_file(default_config));
  EXPECT_FALSE(fs::exists(file("summary.json")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Caught exception")));
}

TEST_F(CommandLine, VersionWinsOverGenerate) {
  const auto outcome = run({"-v", "-g", "generated.json"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "version: 1.19.0\n");
  // The status and the version line alone wouldn't show that -g was ignored; the missing file
  // does.
  EXPECT_FALSE(fs::exists(file("generated.json")));
}

// Opening the target truncates it: onto the installed example itself, -g would empty it.
TEST_F(CommandLine, GenerateOntoTheInstalledExampleIsRefused) {
  const std::string example = qit::e2e::read_file(default_config);
  // Were the example empty already, the comparison after each attempt would also hold for a file
  // that -g had emptied.
  ASSERT_FALSE(example.empty());
  // The link gives the example a second name, so a check that only compared path texts would let
  // it through.
  fs::create_symlink(default_config, file("link.json"));
  for (const std::string& target : {default_config, std::string("link.json")}) {
    const auto outcome = run({"-g", target});
    EXPECT_EQ(outcome.status, 1) << target;
    // The message repeats the target as it was typed, so the second round expects "link.json" and
    // not the path it leads to.
    EXPECT_EQ(outcome.out, "Caught exception: <Can't generate the configuration into " + target +
                               ": it is the installed example " + default_config + " itself>.\n");
    // Read again after each attempt, since a refusal that came after opening the target would
    // already have destroyed the content.
    EXPECT_EQ(qit::e2e::read_file(default_config), example);
  }
}

// Usage is printed to standard error with status 1, so a script that reads standard output gets
// nothing from it.
TEST_F(CommandLine, HelpGoesToStandardErrorWithFailure) {
  const auto outcome = run({"-h"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(outcome.err, HasSubstr("Quarvel Integration Tool"));
  EXPECT_THAT(outcome.err, HasSubstr("Print program version and exit"));
  EXPECT_THAT(outcome.err, HasSubstr("e.g. " + default_config));
}

// Asking for the usage or the version writes nothing into the folder, not even the log.
TEST_F(CommandLine, HelpAndVersionLeaveNoLogFile) {
  for (const std::string flag : {"-h", "--help", "-v", "--version"}) {
    const auto outcome = run({flag});
    // The letter h occurs in "-h" and "--help" but in neither version flag, so the first two
    // expect 1 and the others 0.
    EXPECT_EQ(outcome.status, flag.find('h') != std::string::npos ? 1 : 0) << flag;
    // The rounds share one folder, which works because none of them may create the log: one left
    // by "-h" would fail the later flags too.
    EXPECT_FALSE(fs::exists(file(qit::e2e::kLogFile))) << flag;
  }
  // Any other command line keeps its log, which says what went wrong.
  run({"a.json", "b.json"});
  EXPECT_TRUE(fs::exists(file(qit::e2e::kLogFile)));
}

// Errors in the command line itself go to standard error, unlike those raised later in the run,
// which are printed as "Caught exception" on standard output.
TEST_F(CommandLine, MissingInputFileIsAnError) {
  const auto outcome = run({});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("input-file is required"));
  EXPECT_THAT(outcome.err, HasSubstr("Run with --help for more information."));
}

TEST_F(CommandLine, SecondPositionalIsAnError) {
  // Neither file exists, yet the complaint is about the surplus argument and names the second one.
  const auto outcome = run({"a.json", "b.json"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("The following argument was not expected: b.json"));
}

TEST_F(CommandLine, MissingConfigurationFileEndsTheRun) {
  const auto outcome = run({"absent.json"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "Caught exception: <Can't open file absent.json>.\n");
  EXPECT_FALSE(fs::exists(file("summary.json")));
}

// The error is written to both the console and the log, while the trace line must be found in the
// log and on neither output stream.
TEST_F(CommandLine, TraceLinesReachOnlyTheLogFile) {
  const auto outcome = run({"absent.json"});
  const auto log = qit::e2e::read_file(file(qit::e2e::kLogFile));
  EXPECT_THAT(log, HasSubstr("reading cli"));
  EXPECT_THAT(log, HasSubstr("Caught exception: <Can't open file absent.json>."));
  EXPECT_THAT(outcome.out, Not(HasSubstr("reading cli")));
  EXPECT_THAT(outcome.err, Not(HasSubstr("reading cli")));
}

TEST_F(CommandLine, LogFileThatCannotBeCreatedIsOneClearLine) {
  // A folder under the log's name can't be opened for writing even by root, whereas removing write
  // permission wouldn't stop root.
  fs::create_directory(file(qit::e2e::kLogFile));
  const auto outcome = run({"absent.json"});
  EXPECT_EQ(outcome.status, 1);
  // Nothing about absent.json appears here: the run ends at its log, before it reports the missing
  // configuration.
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(outcome.err, HasSubstr(qit::e2e::kLogFile));
  // One line end in total and, below, one as the last byte: together they mean a single complete
  // line.
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(outcome.err.back(), '\n');
}

// The log file keeps every level, each line with process id, thread id, time, logger name and
// level; a second run in the same folder starts it afresh.
using LogFile = CommandLine;

TEST_F(LogFile, EveryLineFollowsThePattern) {
  run({"absent.json"});
  const std::string log = qit::e2e::read_file(file(qit::e2e::kLogFile));
  // Group 1 is the process id and group 2 the level: a line starting "[4242:4243]" puts "4242"
  // into `pids`. The thread id is matched but not kept.
  const std::regex line_pattern(
      R"(\[(\d+):\d+\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"
      R"(\[quarvel_accelerator_integration_tool\] \[(trace|debug|info|warning|error|critical)\] .*)");
  std::istringstream lines(log);
  std::set<std::string> pids;
  std::set<std::string> levels;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch match;
    // `regex_match` needs the whole line to fit, so stray text before the first bracket fails as
    // well.
    ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
    pids.insert(match[1]);
    levels.insert(match[2]);
  }
  EXPECT_GE(count, 2);
  EXPECT_EQ(pids.size(), 1u) << "one process wrote it";
  // An exact set: a debug or warning line added to this path of the tool would have to be added
  // here too.
  EXPECT_EQ(levels, (std::set<std::string>{"trace", "critical"}));
  EXPECT_THAT(log, HasSubstr("] [trace] reading cli\n"));
  EXPECT_THAT(log, HasSubstr("] [critical] Caught exception: <Can't open file absent.json>.\n"));
}

TEST_F(LogFile, SecondRunInTheSameFolderLeavesOnlyItsOwnLines) {
  run({"first_absent.json"});
  run({"second_absent.json"});
  const std::string log = qit::e2e::read_file(file(qit::e2e::kLogFile));
  EXPECT_THAT(log, Not(HasSubstr("first_absent.json")));
  EXPECT_THAT(log, HasSubstr("read input file: second_absent.json\n"));
  // The first and the last occurrence are at the same position only when the text stands there
  // once; a log that was appended to would hold it twice.
  EXPECT_EQ(log.find("reading cli"), log.rfind("reading cli")) << log;
}

}  // namespace
