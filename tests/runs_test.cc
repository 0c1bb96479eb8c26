// Whole runs of the installed tool on simulated hosts, as a user would make them: a
// configuration file in an empty folder, then the files the run leaves there.
#include <filesystem>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_tool.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
using qit::e2e::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the tests don't share dir_ and a file
// left by one cannot satisfy a check in another. Runs made within one test do share the folder.
class Run : public ::testing::Test {
 protected:
  // Runs the tool on `config` in the test's folder; an empty platform is the default host.
  Outcome run(const json& config, const std::string& platform = "") {
    return qit::e2e::run_config(dir_.path(), config, platform);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  qit::e2e::TempDir dir_;
};

// The PCIe configuration record of `device` in a summary, or null.
json pcie_record(const json& summary, const std::string& device) {
  // The summary is const, and reading a missing key from a const json object is undefined, so
  // contains() has to come before the lookup of the record. The first record with a matching
  // "Device ID" wins.
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    if (test.contains("PCIe Configuration Test") &&
        test["PCIe Configuration Test"]["Device ID"] == device) {
      return test["PCIe Configuration Test"];
    }
  }
  // Null lets a caller tell "no record" from a failed one through is_null(). Indexing the returned
  // temporary directly also works: a non-const null turns into an object whose new member is null,
  // so a comparison with "Pass" fails instead of crashing.
  return nullptr;
}

TEST_F(Run, PcieConfigurationOnDefaultHostPassesBothModules) {
  const auto outcome = run(qit::e2e::config_selecting({TEST_PCIE_CONFIG}));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const json summary = qit::e2e::read_summary(dir_.path());
  const json& info = summary["Integration Tool"]["Generic info"];
  // ASSERT and not EXPECT, because the lines below index elements 0 and 1 of a const array, which
  // is undefined when they don't exist.
  ASSERT_EQ(info["Tested modules"].size(), 2u);
  EXPECT_EQ(info["Tested modules"][0]["PCIe location"], "0000:01:00.0");
  EXPECT_EQ(info["Tested modules"][1]["PCIe location"], "0000:02:00.0");
  EXPECT_EQ(info["User configuration comment"], "end-to-end run");
  ASSERT_EQ(info["Tests summary"].size(), 2u);
  for (const auto& line : info["Tests summary"]) {
    EXPECT_EQ(line["Pass / Fail"], "Pass");
    EXPECT_EQ(line["Test name"], "PCIe Configuration");
  }
  ASSERT_EQ(summary["Integration Tool"]["Tests"].size(), 2u);
  for (const std::string device : {"0000:01:00.0", "0000:02:00.0"}) {
    const json record = pcie_record(summary, device);
    ASSERT_FALSE(record.is_null()) << device;
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    // Comparing parsed JSON and not text keeps the check free of spacing and key order. Both
    // values are one-element arrays: 4 lanes, generation 3.
    EXPECT_EQ(record["Detected PCIe configuration"],
              json::parse(R"({"#Lanes": [4], "Generation": [3]})"));
  }

  EXPECT_THAT(qit::e2e::read_file(file("summary.html")), HasSubstr("0000:02:00.0"));
  const auto reports = qit::e2e::report_dirs(dir_.path());
  ASSERT_EQ(reports.size(), 1u);
  // The report folder must hold the same bytes as the files at the top of the run's folder, for
  // the JSON and the HTML alike.
  EXPECT_EQ(qit::e2e::read_file(reports[0] / "summary.json"),
            qit::e2e::read_file(file("summary.json")));
  EXPECT_EQ(qit::e2e::read_file(reports[0] / "summary.html"),
            qit::e2e::read_file(file("summary.html")));

  EXPECT_THAT(outcome.out, HasSubstr("PCIe Configuration started\n"));
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Configuration passed\n"));
  // Trace lines go to the log file only.
  EXPECT_THAT(outcome.out, Not(HasSubstr("running tests")));
  // This gives the check above its meaning: the text was written during the run, so its absence
  // from the output is not just a change of wording.
  EXPECT_THAT(qit::e2e::read_file(file(qit::e2e::kLogFile)), HasSubstr("running tests"));
}

// The second module has a link of width 2 where 4 is expected, while its 8.0 GT/s is generation 3
// as expected. The description therefore reads "Width: 4:2, generation: 3:3", expected value on
// the left. The first module names no link and passes.
TEST_F(Run, ModuleAtHalfWidthFails) {
  const auto outcome = run(qit::e2e::config_selecting({TEST_PCIE_CONFIG}), R"({"devices": [
      {"location": "0000:01:00.0", "arch": "QV100"},
      {"location": "0000:02:00.0", "arch": "QV100", "link": {"speed": "8.0 GT/s PCIe", "width": 2}}]})");
  // A module that fails its test is a result and not an error of the tool, so the status is still
  // 0.
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const json summary = qit::e2e::read_summary(dir_.path());
  EXPECT_EQ(pcie_record(summary, "0000:01:00.0")["Pass / Fail"], "Pass");
  const json failed = pcie_record(summary, "0000:02:00.0");
  EXPECT_EQ(failed["Pass / Fail"], "Fail");
  EXPECT_EQ(
      failed["Fail description"],
      "expected (left) values do not match actual (right) values. Width: 4:2, generation: 3:3");
  EXPECT_THAT(outcome.out, HasSubstr("PCIe Configuration failed\n"));
}

TEST_F(Run, NoModuleIsACriticalError) {
  // An explicit empty device list is needed here: an empty platform string would select the
  // default host, which has two modules.
  const auto outcome = run(qit::e2e::config_selecting({TEST_PCIE_CONFIG}), R"({"devices": []})");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out, HasSubstr("Caught exception: <No Device Found>.\n"));
  EXPECT_FALSE(fs::exists(file("summary.json")));
  EXPECT_TRUE(qit::e2e::report_dirs(dir_.path()).empty());
}

TEST_F(Run, NoSelectedTestIsACriticalError) {
  auto config = qit::e2e::config_selecting({});
  // Two ways of selecting nothing are combined: a known test set to false, and an unknown name set
  // to true. The unknown name must not count as a selection, or the run would get past this error.
  config["test_list"][TEST_PCIE_CONFIG] = false;
  config["test_list"]["a_test_of_the_future"] = true;
  const auto outcome = run(config);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(
      outcome.out,
      HasSubstr("Caught exception: <No tests were selected. Edit your configuration file and "
                "re-run>.\n"));
  EXPECT_FALSE(fs::exists(file("summary.json")));
}

// A summary that cannot be written ends the run with the reason; nothing is said to be ready,
// and no earlier file is passed off as this run's.
struct BlockedSummaryCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // The name of the summary file whose place a directory takes.
  const char* blocked;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const BlockedSummaryCase& row, std::ostream* out) {
  *out << row.name;
}

class BlockedSummary : public Run, public ::testing::WithParamInterface<BlockedSummaryCase> {};

TEST_P(BlockedSummary, EndsTheRunWithTheFileAndTheReason) {
  const std::string blocked = GetParam().blocked;
  const bool html_blocked = blocked == "summary.html";
  // The earlier report can be planted only when the JSON file is the blocked one; otherwise its
  // name is needed for the directory.
  if (!html_blocked) qit::e2e::write_file(file("summary.html"), "an earlier run's report");
  // A directory under the file's name makes the write fail with "Is a directory" for root as well,
  // which taking away write permission would not do.
  fs::create_directories(file(blocked));
  const auto outcome = run(qit::e2e::config_selecting({TEST_PCIE_CONFIG}));

  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out,
              HasSubstr("Caught exception: <Can't write " + blocked + ": Is a directory>.\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("summary is ready")));
  EXPECT_TRUE(qit::e2e::report_dirs(dir_.path()).empty());
  if (!html_blocked) {
    // The earlier report had no copy in a report folder: it is kept under a name that says so,
    // and nothing named summary.html passes for this run's.
    EXPECT_FALSE(fs::exists(file("summary.html")));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      // The part of the name after the hyphen is left open, so the file is found by prefix and
      // extension, and its content shows that it is the earlier report.
      if (name.rfind("summary.unfinished-", 0) == 0 && entry.path().extension() == ".html") {
        kept = qit::e2e::read_file(entry.path()) == "an earlier run's report";
      }
    }
    EXPECT_TRUE(kept) << "the earlier report is lost";
  }
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp"))) << "a temporary file";
  }
}

// The last argument turns the row's name into the test's name, for example
// Table/BlockedSummary.EndsTheRunWithTheFileAndTheReason/Json.
INSTANTIATE_TEST_SUITE_P(Table, BlockedSummary,
                         ::testing::Values(BlockedSummaryCase{"Json", "summary.json"},
                                           BlockedSummaryCase{"Html", "summary.html"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, TwoRunsInOneFolderKeepTwoReportDirectories) {
  qit::e2e::write_file(file("input.json"), qit::e2e::config_selecting({TEST_PCIE_CONFIG}).dump(2));
  // One session for both runs: its virtual time moves on between them.
  const std::string tool = qit::e2e::tool_path();
  // The argument after the script becomes $0 in sh, so the tool's path needs no quoting inside the
  // script. With && the second run starts only if the first returned 0, so one status of 0 covers
  // both.
  const auto outcome =
      qit::e2e::run_command({qit::e2e::quarvelsim_path(), "--time-scale", "1000", "--", "sh", "-c",
                             "\"$0\" input.json && \"$0\" input.json", tool},
                            dir_.path());
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const auto reports = qit::e2e::report_dirs(dir_.path());
  // Two folders show that the second run neither reused nor replaced the first one's.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_TRUE(fs::exists(report / "summary.json")) << report;
    EXPECT_TRUE(fs::exists(report / "summary.html")) << report;
  }
}

}  // namespace
