/*
 * Checks the command-line parser from both sides. Two plain tests read accepted argument vectors
 * back field by field, and a table of bad vectors is run through one parameterised test that
 * expects an exception with a telling message. Small helpers build the table's rows from a valid
 * command line, so that a row departs from it in the one point it is about.
 */
#include "sim/tool/tool_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarvelsim {
namespace {

using ::testing::HasSubstr;

TEST(ToolArgsTest, ReadsTheFullArgumentVector) {
  const ToolArgs args =
      parse_tool_args({"run", "/data/57.qnf", "-s", "0000:01:00.0", "--mode", "streaming",
                       "--time-to-run", "120", "--csv", ".x.csv", "--input-files", "a.bin b.bin"});
  EXPECT_EQ(args.network, "/data/57.qnf");
  EXPECT_EQ(args.device, "0000:01:00.0");
  EXPECT_EQ(args.mode, "streaming");
  EXPECT_EQ(args.time_to_run, 120);
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves that the option was stored.
  EXPECT_EQ(args.csv, ".x.csv");
  EXPECT_EQ(args.input_files, "a.bin b.bin");
}

TEST(ToolArgsTest, CsvAndInputFilesAreOptional) {
  const ToolArgs args = parse_tool_args(
      {"run", "n.qnf", "-s", "0000:01:00.0", "--mode", "hw_only", "--time-to-run", "1000000000"});
  EXPECT_EQ(args.time_to_run, 1e9);
  EXPECT_FALSE(args.csv);
  EXPECT_FALSE(args.input_files);
}

struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  const char* message;
  // GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead
  // of its raw bytes when a case fails.
  friend void PrintTo(const BadArgs& row, std::ostream* out) { *out << row.name; }
};

class BadToolArgsTest : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BadToolArgsTest, IsRefusedWithAClearMessage) {
  try {
    parse_tool_args(GetParam().args);
    // Reached only when the parser returns normally. An exception of another type is not caught
    // below and fails the test as well.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

// A complete, valid set of options: whatever required_plus adds after it is the only thing the
// parser can object to.
const std::vector<std::string> kRequired = {"-s",      "0000:01:00.0",  "--mode",
                                            "hw_only", "--time-to-run", "3"};

std::vector<std::string> run_with(std::vector<std::string> extra) {
  std::vector<std::string> args = {"run", "n.qnf"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The result starts with eight words, indices 0 to 7, so extra words begin at index 8, where the
// parser expects an option. A lone "--csv" there has no word at index 9 and is reported as lacking
// its value.
std::vector<std::string> required_plus(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return run_with(args);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadToolArgsTest,
    ::testing::Values(
        BadArgs{"Nothing", {}, "missing command"},
        BadArgs{"OtherCommand", {"infer", "n.qnf"}, "unknown command \"infer\""},
        BadArgs{"NoNetwork", {"run"}, "run needs a network file"},
        BadArgs{"OptionForNetwork", {"run", "-s", "0000:01:00.0"}, "run needs a network file"},
        BadArgs{"NoDevice", run_with({"--mode", "hw_only", "--time-to-run", "3"}),
                "-s is required"},
        BadArgs{"NoMode", run_with({"-s", "0000:01:00.0", "--time-to-run", "3"}),
                "--mode is required"},
        BadArgs{"NoTime", run_with({"-s", "0000:01:00.0", "--mode", "hw_only"}),
                "--time-to-run is required"},
        BadArgs{"BadMode", run_with({"-s", "x", "--mode", "fast", "--time-to-run", "3"}),
                "--mode must be"},
        BadArgs{"NegativeTime", run_with({"-s", "x", "--mode", "hw_only", "--time-to-run", "-3"}),
                "--time-to-run needs a number"},
        BadArgs{"WordTime", run_with({"-s", "x", "--mode", "hw_only", "--time-to-run", "ten"}),
                "--time-to-run needs a number"},
        BadArgs{"UnknownOption", required_plus({"--batch", "8"}),
                "unexpected argument \"--batch\""},
        BadArgs{"StrayWord", required_plus({"extra"}), "unexpected argument \"extra\""},
        BadArgs{"MissingValue", required_plus({"--csv"}), "--csv needs a value"},
        BadArgs{"Twice", required_plus({"-s", "0000:02:00.0"}), "-s is given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvelsim
