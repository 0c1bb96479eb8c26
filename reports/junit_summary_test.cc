/*
 * Pins the exact text of the JUnit XML built from a Result, its escaping, and the writing of the
 * file. The document tests build a Result in memory through add() and compare or search the
 * returned string, so layout, indentation and number format are part of what they hold fixed. A
 * table of byte sequences drives xml_escape() by itself. The writing test runs in the fixture's
 * temporary working directory, because the summary goes to a relative path.
 */
#include "reports/junit_summary.h"

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "reports/html_summary.h"
#include "tests/support/summary_test_fixture.h"

namespace {

// A record of any kind: the JUnit form needs only the fields every record has.
void add(Result& result, const std::string& test, const std::string& device,
         const std::string& verdict, float duration, const std::string& description = "") {
  // The type deliberately differs from the test name, so a suite named from the record instead of
  // the summary line would fail the comparisons below.
  auto record = std::make_shared<TestDetails>();
  record->device_id = device;
  record->pass_fail = verdict;
  record->fail_description = description;
  record->test_type = test + " kind";
  result.tests.push_back(record);
  // Filled by position in the order of TestSummary's fields: location, verdict, duration, test
  // name. Record and summary line are pushed together, so both vectors keep the same length and
  // order.
  result.generic_info.tests_summary.push_back({device, verdict, duration, test});
}

// A suite's time is its longest case, not the sum: 120.5 and 95.25 give 120.500. The run's time
// adds up the suites: 1 + 120.5 = 121.500. The failed Over Current line has no description, so the
// verdict "Fail" stands in as message and text.
TEST(JunitDocument, OneSuitePerTestOneCasePerModuleAndAFailureForEachFail) {
  Result result;
  add(result, "PCIe Configuration", "0000:01:00.0", "Pass", 1);
  add(result, "PCIe Configuration", "0000:02:00.0", "Fail", 1, "Width: 4:2, generation: 3:3");
  add(result, "Over Current", "0000:01:00.0", "Fail", 120.5f);
  add(result, "Over Current", "0000:02:00.0", "Pass", 95.25f);

  EXPECT_EQ(junit_document(result),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="Quarvel Integration Tool" tests="4" failures="2" errors="0" time="121.500">
  <testsuite name="PCIe Configuration" tests="2" failures="1" errors="0" skipped="0" time="1.000">
    <testcase name="PCIe Configuration 0000:01:00.0" classname="PCIe Configuration" time="1.000"/>
    <testcase name="PCIe Configuration 0000:02:00.0" classname="PCIe Configuration" time="1.000">
      <failure message="Width: 4:2, generation: 3:3" type="Fail">Width: 4:2, generation: 3:3</failure>
    </testcase>
  </testsuite>
  <testsuite name="Over Current" tests="2" failures="1" errors="0" skipped="0" time="120.500">
    <testcase name="Over Current 0000:01:00.0" classname="Over Current" time="120.500">
      <failure message="Fail" type="Fail">Fail</failure>
    </testcase>
    <testcase name="Over Current 0000:02:00.0" classname="Over Current" time="95.250"/>
  </testsuite>
</testsuites>
)");
}

TEST(JunitDocument, RunWithoutRecordsHasNoSuite) {
  EXPECT_EQ(junit_document(Result{}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"Quarvel Integration Tool\" tests=\"0\" failures=\"0\" "
            "errors=\"0\" time=\"0.000\">\n</testsuites>\n");
}

// The test name and the fail description both end up in attributes, so quotes need references
// there as well as angle brackets and ampersands.
TEST(JunitDocument, FailDescriptionWithMarkupStaysText) {
  Result result;
  add(result, "T<1>", "0000:01:00.0", "Fail", 2, "a < b && c > \"d\" 'e'");
  const std::string xml = junit_document(result);
  EXPECT_NE(xml.find("<testsuite name=\"T&lt;1&gt;\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("message=\"a &lt; b &amp;&amp; c &gt; &quot;d&quot; &apos;e&apos;\""),
            std::string::npos)
      << xml;
}

struct EscapeCase {
  const char* name;
  // A std::string rather than a C string, so that a row can hold a NUL byte.
  std::string text;
  std::string escaped;
};

// Makes a failing row show its name instead of a dump of its bytes.
void PrintTo(const EscapeCase& row, std::ostream* out) {
  *out << row.name;
}

class XmlEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscape, GivesWellFormedText) {
  EXPECT_EQ(xml_escape(GetParam().text), GetParam().escaped);
}

// Each byte that belongs to no valid sequence gives its own U+FFFD: the cut-off E2 82 gives two,
// the encoded surrogate three. U+FFFE is valid UTF-8 but forbidden in XML, so its three bytes give
// just one. Literals are split where a letter such as C or d would otherwise be read as part of
// the hex escape before it, and the control character row passes its length because of the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlEscape,
    ::testing::Values(
        EscapeCase{"Plain", "Width 4:2", "Width 4:2"},
        EscapeCase{"Markup", "<a href='x'>&</a>", "&lt;a href=&apos;x&apos;&gt;&amp;&lt;/a&gt;"},
        EscapeCase{"LineEndsAndTab", "a\tb\r\nc", "a&#9;b&#13;&#10;c"},
        EscapeCase{"Utf8Kept",
                   "25 \xC2\xB0"
                   "C \xE2\x82\xAC \xF0\x9F\x94\xA5",
                   "25 \xC2\xB0"
                   "C \xE2\x82\xAC \xF0\x9F\x94\xA5"},
        EscapeCase{"ControlCharacters", std::string("a\0b\x01\x1F", 5),
                   "a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"Latin1Byte",
                   "M\xE9"
                   "dule",
                   "M\xEF\xBF\xBD"
                   "dule"},
        EscapeCase{"TruncatedSequence", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"OverlongSlash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"NonCharacterFFFE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

using JunitSummary = SummaryTest;

TEST_F(JunitSummary, WritesTheDocumentAndReportsWhatItCannotWrite) {
  Result result;
  add(result, "PCIe Configuration", "0000:01:00.0", "Pass", 1);
  result.generic_info.date_of_execution = "05-03-2024 14-07-09";
  create_junit_summary(result);
  const std::string written = read_file(junit_summary);
  for (const std::string& property :
       {"<property name=\"host\" value=\"" + xml_escape(this_host_name()) + "\"/>",
        "<property name=\"tool_version\" value=\"" + QuarvelIntegrationToolVersion + "\"/>",
        std::string("<property name=\"run_started\" value=\"05-03-2024 14-07-09\"/>"),
        std::string("<property name=\"run_ended\" value=\"")}) {
    // The end time is the clock at writing, so that property is matched only up to its opening
    // quote.
    EXPECT_NE(written.find(property), std::string::npos) << property << " in\n" << written;
  }
  EXPECT_EQ(logged(), "trace creating JUnit summary\n");

  // A directory under the summary's name makes the write fail; the file must go first to free the
  // name.
  std::filesystem::remove(junit_summary);
  std::filesystem::create_directory(junit_summary);
  EXPECT_THROW(create_junit_summary(result), std::runtime_error);
}

}  // namespace

TEST(JunitDocument, EverySuiteCarriesTheRunsIdentity) {
  Result result;
  add(result, "PCIe Configuration", "0000:01:00.0", "Pass", 1);
  add(result, "Over Current", "0000:01:00.0", "Pass", 2);
  const RunIdentity identity{"rack4-host<2>", "1.19.0", "05-03-2024 14-07-09",
                             "05-03-2024 15-10-00"};

  // Starts with its indentation and ends with a line end, so it can be spliced between two lines
  // of the document.
  const std::string properties = R"(    <properties>
      <property name="host" value="rack4-host&lt;2&gt;"/>
      <property name="tool_version" value="1.19.0"/>
      <property name="run_started" value="05-03-2024 14-07-09"/>
      <property name="run_ended" value="05-03-2024 15-10-00"/>
    </properties>
)";
  const std::string document = junit_document(result, identity);
  // The joined text proves the position too: the properties directly follow the suite's opening
  // tag and precede its first case.
  EXPECT_NE(document.find(R"(time="1.000">
)" + properties + R"(    <testcase name="PCIe Configuration 0000:01:00.0")"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find(R"(time="2.000">
)" + properties + R"(    <testcase name="Over Current 0000:01:00.0")"),
            std::string::npos)
      << document;
}
