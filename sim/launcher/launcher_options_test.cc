/*
 * Calls the parser directly with argument lists, without starting any process. Plain tests cover
 * accepted lines, and a table of rows covers refused ones, each with a fragment its message must
 * contain.
 */
#include "sim/launcher/launcher_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarvelsim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LauncherOptionsTest, ReadsOptionsThenTheCommand) {
  const LauncherOptions options =
      parse_launcher_options({"--platform", "p.json", "--time-scale", "25", "--session", "s",
                              "--data-tree", "d", "--", "tool", "--time-scale", "x"});
  EXPECT_EQ(options.platform_file, "p.json");
  EXPECT_EQ(options.time_scale, 25);
  EXPECT_EQ(options.session_dir, "s");
  EXPECT_EQ(options.data_tree, "d");
  // The second --time-scale belongs to the tool: its value "x" would be refused if parsing went on
  // past "--".
  EXPECT_THAT(options.command, ElementsAre("tool", "--time-scale", "x"));
}

TEST(LauncherOptionsTest, CommandMayFollowWithoutDoubleDash) {
  const LauncherOptions options =
      parse_launcher_options({"--time-scale", "0.5", "sh", "-c", "true"});
  EXPECT_EQ(options.time_scale, 0.5);
  EXPECT_FALSE(options.platform_file);
  EXPECT_FALSE(options.session_dir);
  EXPECT_FALSE(options.data_tree);
  EXPECT_THAT(options.command, ElementsAre("sh", "-c", "true"));
}

TEST(LauncherOptionsTest, HelpNeedsNoCommandAndEndsTheOptions) {
  // The third row has an unknown option after --help, which passes because parsing returns at
  // --help.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--time-scale", "2", "--help", "--fast"}}) {
    EXPECT_TRUE(parse_launcher_options(args).help) << args.front();
  }
  // "sh" has already ended the options, so this -h is the command's own.
  EXPECT_FALSE(parse_launcher_options({"sh", "-h"}).help);
}

struct BadLauncherArgs {
  const char* name;
  std::vector<std::string> args;
  const char* message;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in its reports.
  friend void PrintTo(const BadLauncherArgs& row, std::ostream* out) { *out << row.name; }
};

class BadLauncherOptionsTest : public ::testing::TestWithParam<BadLauncherArgs> {};

TEST_P(BadLauncherOptionsTest, IsRefused) {
  try {
    parse_launcher_options(GetParam().args);
    // Reached only when nothing was thrown. An exception of another type escapes the catch and
    // fails the test as well.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

// The lambda names each test after its row, so row names must be unique and made of characters
// GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadLauncherOptionsTest,
    ::testing::Values(
        BadLauncherArgs{"NoCommand", {"--time-scale", "2"}, "no command to run"},
        BadLauncherArgs{"NoCommandAfterDashes", {"--"}, "no command to run"},
        BadLauncherArgs{"MissingValue", {"--platform"}, "--platform needs a value"},
        BadLauncherArgs{"ZeroScale", {"--time-scale", "0", "true"}, "positive number"},
        BadLauncherArgs{"WordScale", {"--time-scale", "fast", "true"}, "positive number"},
        BadLauncherArgs{"UnknownOption", {"--fast", "true"}, "unknown option --fast"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvelsim
