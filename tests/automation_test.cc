// What automation acts on, from whole runs of the installed tool on simulated hosts: the JUnit
// XML summary, the opt-in failure status and the expected module count.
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
namespace fs = std::filesystem;

// The default host with its second module trained at half width: its PCIe check fails.
constexpr const char* kHalfWidthHost = R"({"devices": [
    {"location": "0000:01:00.0", "arch": "QV100"},
    {"location": "0000:02:00.0", "arch": "QV100", "link": {"speed": "8.0 GT/s PCIe", "width": 2}}]})";

// Gives each test its own temporary folder: GoogleTest builds a fresh fixture per test, so files
// left by one run can't be taken for another's. `run` works in that folder, and `xpath` and `file`
// look there for what the run wrote.
class Automation : public ::testing::Test {
 protected:
  // An empty `platform` stands for the default host, which has two modules.
  Outcome run(const json& config, const std::string& platform = "") {
    return qit::e2e::run_config(dir_.path(), config, platform);
  }
  // A configuration of the PCIe check alone with `key` set in general_configuration.
  static json config_with(const std::string& key, const json& value) {
    // The value goes in with its JSON type untouched, so a text "3" or a fraction 2.5 reaches the
    // tool as such. Indexing creates the key when the selection doesn't have it.
    auto config = qit::e2e::config_selecting({TEST_PCIE_CONFIG});
    config["general_configuration"][key] = value;
    return config;
  }
  // The text xmllint gives for an XPath expression on the run's JUnit summary.
  std::string xpath(const std::string& expression) const {
    const auto outcome =
        qit::e2e::run_command({"xmllint", "--xpath", expression, "summary.junit.xml"}, dir_.path());
    std::string text = outcome.out;
    // Takes off the one line end that closes the printed result, so "2\n" compares equal to "2".
    // The check for empty comes first because `back()` on an empty string is undefined.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  qit::e2e::TempDir dir_;
};

TEST_F(Automation, JunitSummaryMatchesTheJsonSummaryRecordForRecord) {
  // One module passes and one fails on this host, so the loop below goes through both of its
  // branches.
  const auto outcome = run(qit::e2e::config_selecting({TEST_PCIE_CONFIG}), kHalfWidthHost);
  // A failed record alone leaves the status at 0, since this configuration doesn't set
  // `exit_status_on_test_failure`.
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  // Well-formedness comes first: on a broken file each XPath query below would fail without saying
  // why.
  const auto lint = qit::e2e::run_command({"xmllint", "--noout", "summary.junit.xml"}, dir_.path());
  ASSERT_EQ(lint.status, 0) << "not well-formed: " << lint.err;

  const json summary = qit::e2e::read_summary(dir_.path());
  const json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  const json& records = summary["Integration Tool"]["Tests"];
  // Fatal, because the counts expected below rest on it: two modules with one test each give 2
  // cases, and the half-width module gives the 1 failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(xpath("string(/testsuites/@tests)"), "2");
  EXPECT_EQ(xpath("string(/testsuites/@failures)"), "1");
  EXPECT_EQ(xpath("count(/testsuites/testsuite)"), "1");
  EXPECT_EQ(xpath("string(/testsuites/testsuite/@name)"), "PCIe Configuration");
  EXPECT_EQ(xpath("string(/testsuites/testsuite/@tests)"), "2");
  EXPECT_EQ(xpath("string(/testsuites/testsuite/@failures)"), "1");
  EXPECT_EQ(xpath("count(//testcase)"), "2");

  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The JUnit case is named by test and PCIe location together, which tells apart the two
    // modules' cases of the same test.
    const std::string name = lines[i]["Test name"].get<std::string>() + " " +
                             lines[i]["PCIe location"].get<std::string>();
    const std::string test_case =
        "//testsuite[@name='PCIe Configuration']/testcase[@name='" + name + "']";
    SCOPED_TRACE(name);
    EXPECT_EQ(xpath("count(" + test_case + ")"), "1");
    const double time = std::stod(xpath("string(" + test_case + "/@time)"));
    // The tolerance leaves room for rounding: 1.234 s in the JSON summary still matches 1.23 in
    // the XML.
    EXPECT_NEAR(time, lines[i]["Test duration [s]"].get<double>(), 0.01);
    // Line `i` and record `i` must describe the same module, so this also relies on both lists
    // having the same order.
    const json& record = records[i]["PCIe Configuration Test"];
    if (record["Pass / Fail"] == "Pass") {
      EXPECT_EQ(xpath("count(" + test_case + "/failure)"), "0");
    } else {
      // `string()` gives the attribute with its XML escapes resolved, so a description holding `<`
      // or `&` compares as plain text.
      EXPECT_EQ(xpath("string(" + test_case + "/failure/@message)"),
                record["Fail description"].get<std::string>());
    }
  }

  // A single run leaves exactly one report folder, and its JUnit file must equal the one in the
  // run folder byte for byte.
  const auto reports = qit::e2e::report_dirs(dir_.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(qit::e2e::read_file(reports[0] / "summary.junit.xml"),
            qit::e2e::read_file(file("summary.junit.xml")));
  EXPECT_THAT(outcome.out, HasSubstr("JUnit summary is ready: "));
}

struct StatusCase {
  const char* name;
  json value;  // null: the key is absent
  const char* platform;
  int status;
};

// GoogleTest calls this to show the parameter in its messages; without it a row would appear as
// raw bytes.
void PrintTo(const StatusCase& row, std::ostream* out) {
  *out << row.name;
}

// `Automation` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class FailureStatus : public Automation, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FailureStatus, IsTheConfiguredOneOnlyWhenARecordFailed) {
  const auto& row = GetParam();
  // A null row leaves the key out instead of writing null, because a null that is present is a
  // configuration error, as the StatusNull row of `InvalidKey` expects.
  const auto config = row.value.is_null() ? qit::e2e::config_selecting({TEST_PCIE_CONFIG})
                                          : config_with("exit_status_on_test_failure", row.value);
  const auto outcome = run(config, row.platform);
  EXPECT_EQ(outcome.status, row.status) << outcome.out << outcome.err;
  // Every summary is written before the status is given.
  EXPECT_TRUE(fs::exists(file("summary.json")));
  EXPECT_TRUE(fs::exists(file("summary.junit.xml")));
  EXPECT_EQ(qit::e2e::report_dirs(dir_.path()).size(), 1u);
}

// The configured 3 comes back on the half-width host, where a record fails, while on the default
// host the same setting still ends with 0. The row with 255 covers the upper end of the accepted
// range.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureStatus,
    ::testing::Values(StatusCase{"AbsentWithAFailure", nullptr, kHalfWidthHost, 0},
                      StatusCase{"SetWithAFailure", 3, kHalfWidthHost, 3},
                      StatusCase{"HighestWithAFailure", 255, kHalfWidthHost, 255},
                      StatusCase{"SetWithoutAFailure", 3, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  const char* key;
  json value;
};

void PrintTo(const InvalidCase& row, std::ostream* out) {
  *out << row.name;
}

class InvalidKey : public Automation, public ::testing::WithParamInterface<InvalidCase> {};

// The run must end on the bad value alone: the host is the default one, on which the same PCIe
// check otherwise ends with 0.
TEST_P(InvalidKey, IsAConfigurationError) {
  const auto& row = GetParam();
  const auto outcome = run(config_with(row.key, row.value));
  // Status 1 lies outside the configurable range of 2 to 255, so a caller can tell a refused
  // configuration from failed tests.
  EXPECT_EQ(outcome.status, 1);
  const std::string expected =
      std::string(row.key) == "exit_status_on_test_failure"
          ? "Invalid exit_status_on_test_failure value given. Must be a whole number from 2 to 255"
          : "Invalid expected_module_count value given. Must be a whole number of modules";
  // Compares the whole of standard output, so the run may print nothing besides the error.
  EXPECT_EQ(outcome.out, "Caught exception: <" + expected + ">.\n");
  EXPECT_FALSE(fs::exists(file("summary.json")));
}

// 0 and 1 lie just below the accepted range and 256 just above it. The text rows show that "3" and
// "2" aren't converted to numbers, and the fraction rows that 2.5 and 1.5 aren't rounded.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidKey,
    ::testing::Values(InvalidCase{"StatusZero", "exit_status_on_test_failure", 0},
                      InvalidCase{"StatusOne", "exit_status_on_test_failure", 1},
                      InvalidCase{"StatusAbove255", "exit_status_on_test_failure", 256},
                      InvalidCase{"StatusNegative", "exit_status_on_test_failure", -3},
                      InvalidCase{"StatusFraction", "exit_status_on_test_failure", 2.5},
                      InvalidCase{"StatusText", "exit_status_on_test_failure", "3"},
                      InvalidCase{"StatusNull", "exit_status_on_test_failure", json()},
                      InvalidCase{"CountNegative", "expected_module_count", -1},
                      InvalidCase{"CountText", "expected_module_count", "2"},
                      InvalidCase{"CountFraction", "expected_module_count", 1.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Automation, ExpectedModuleCountThatMatchesRunsTheTests) {
  const auto outcome = run(config_with("expected_module_count", 2));
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // One PCIe record for each of the two modules.
  EXPECT_EQ(qit::e2e::read_summary(dir_.path())["Integration Tool"]["Tests"].size(), 2u);
}

TEST_F(Automation, MissingModuleStopsTheRunBeforeAnyTest) {
  auto config = config_with("expected_module_count", 3);
  // Selects one module only, yet the message below counts two: the expected count is held against
  // the modules found on the host, not those chosen to run.
  config["general_configuration"]["run_modules"] = json::array({"0000:01:00.0"});
  const auto outcome = run(config);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "Caught exception: <Expected 3 modules, found 2: 0000:01:00.0, 0000:02:00.0>.\n");
  EXPECT_FALSE(fs::exists(file("summary.json")));
}

TEST_F(Automation, ExtraModuleIsAlsoAMismatch) {
  const auto outcome = run(config_with("expected_module_count", 1));
  EXPECT_EQ(outcome.status, 1);
  // An expected count of 1 takes the singular "module", where 3 gives "modules".
  EXPECT_THAT(outcome.out, HasSubstr("<Expected 1 module, found 2: "));
}

}  // namespace
