/*
 * Checks how the page is built from summary.json and a template, and how a final run is copied
 * into a report directory. HtmlSummary fixes the time zone and the clock, so that directory names
 * and dates are constants; given() lays out the inputs and returns the template's path for
 * create_html_summary. Summary names are relative, so the working folder must not change during a
 * test. The failure tests pin the order of the steps (read JSON, read template, fill, write, copy)
 * by breaking one and checking that the later ones left nothing. FileHelpers tests the directory
 * and copy functions without the fixed time.
 */
#include "reports/html_summary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/clock.h"
#include "reports/json_summary.h"
#include "reports/junit_summary.h"
#include "reports/summary_gate.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/summary_test_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Time stands still unless a test moves it: sleeping adds the duration at once without waiting,
// and a test may also change `seconds` directly.
class FakeClock : public qit::Clock {
 public:
  explicit FakeClock(double start) : seconds(start) {}
  double now() override { return seconds; }
  void sleep_for(double duration) override { seconds += duration; }

  double seconds;
};

// 2024-03-05 14:07:09 UTC.
constexpr double kFixedTime = 1709647629;
// kFixedTime in the form "%Y-%b-%d_%H-%M-%S", valid only while the time zone is the UTC that SetUp
// sets.
const std::string kFixedReportDir = "integration_tool_reports/2024-Mar-05_14-07-09/";

constexpr const char* kScriptTemplate =
    "<html><script>const data = \"%INTEGRATION_DATA%\";</script></html>\n";
constexpr const char* kJunitXml = "<testsuites/>\n";
// Has blanks between tokens and one inside a string, so that compacting has something to remove
// and something to keep: the result is {"a":[1],"b":"x y"}.
constexpr const char* kMultiLineJson = "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"x y\"\n}\n";

// Report directories are named in local time: the tests fix the time zone and the clock.
class HtmlSummary : public SummaryTest {
 protected:
  void SetUp() override {
    SummaryTest::SetUp();
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* zone = std::getenv("TZ")) saved_zone_ = zone;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // The fixture keeps its own pointer to the clock, through which a test moves the time between
    // two summaries.
    qit::set_clock(clock_);
  }

  void TearDown() override {
    qit::set_clock(nullptr);
    // An empty optional means TZ was not set, so it is removed again rather than given some value.
    // The tzset after either branch is needed because localtime_r need not reread TZ by itself.
    if (saved_zone_) {
      ::setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    SummaryTest::TearDown();
  }

  // Writes the summary and a template, returns the template's path.
  std::string given(const std::string& json_text, const std::string& template_text) {
    // Replaces any summary.json already there; tests that first call create_json_summary pass that
    // file's own text back in.
    write_file(json_summary, json_text);
    // A final summary copies all three files, so without this one the copy would raise "Can't open
    // summary.junit.xml".
    write_file(junit_summary, kJunitXml);
    fs::create_directories(template_path_.parent_path());
    write_file(template_path_, template_text);
    return template_path_.string();
  }

  // Catches std::runtime_error only. The std::out_of_range of a template without a placeholder is
  // a std::logic_error and would pass through, so that case uses EXPECT_THROW instead.
  static std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no error";
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kFixedTime);
  fs::path template_path_ = fs::path("templates") / "report.html";

 private:
  std::optional<std::string> saved_zone_;
};

TEST_F(HtmlSummary, PutsTheJsonWithoutBlanksInPlaceOfTheQuotedPlaceholder) {
  create_html_summary(false, given(kMultiLineJson, kScriptTemplate));
  // Blanks inside strings are text and stay.
  EXPECT_EQ(read_file(html_summary),
            "<html><script>const data = {\"a\":[1],\"b\":\"x y\"};</script></html>\n");
  EXPECT_EQ(logged(), "trace creating HTML summary\n");
}

TEST_F(HtmlSummary, ReplacesOnlyTheFirstPlaceholder) {
  create_html_summary(false, given("{}\n", "a=\"%INTEGRATION_DATA%\"; b=\"%INTEGRATION_DATA%\";"));
  // The second place is neither filled nor treated as an error; it keeps its quotes.
  EXPECT_EQ(read_file(html_summary), "a={}; b=\"%INTEGRATION_DATA%\";");
}

TEST_F(HtmlSummary, TheWordWithoutItsQuotesIsNoPlaceholder) {
  const auto path = given("{}\n", "const data = '%INTEGRATION_DATA%';");
  // `final` is true, so the missing reports folder shows that the exception comes before the copy
  // as well as before the write.
  EXPECT_THROW(create_html_summary(true, path), std::out_of_range);
  EXPECT_FALSE(fs::exists(html_summary));
  EXPECT_FALSE(fs::exists("integration_tool_reports"));
}

TEST_F(HtmlSummary, MissingJsonSummaryIsReportedFirst) {
  // Both inputs are missing. The JSON is read before the template, so its name is the one in the
  // message.
  EXPECT_EQ(error_of([] { create_html_summary(false, "missing/template.html"); }),
            "Can't open summary.json");
  EXPECT_FALSE(fs::exists(html_summary));
}

TEST_F(HtmlSummary, MissingTemplateIsReportedWithItsPath) {
  write_file(json_summary, "{}\n");
  const std::string path = (work_dir_.path() / "no_template.html").string();
  EXPECT_EQ(error_of([&] { create_html_summary(false, path); }), "Can't open " + path);
  EXPECT_FALSE(fs::exists(html_summary));
}

TEST_F(HtmlSummary, FinalSummaryIsCopiedIntoATimeStampedReportDirectory) {
  create_html_summary(true, given(kMultiLineJson, kScriptTemplate));

  // The copy keeps its line breaks and indentation: only the JSON inside the page is compacted.
  EXPECT_EQ(read_file(kFixedReportDir + "summary.json"), kMultiLineJson);
  EXPECT_EQ(read_file(kFixedReportDir + "summary.html"), read_file(html_summary));
  EXPECT_EQ(read_file(kFixedReportDir + "summary.junit.xml"), kJunitXml);
  const std::string json_line = "info JSON summary is ready: " + kFixedReportDir + "summary.json";
  const std::string html_line = "info HTML summary is ready: " + kFixedReportDir + "summary.html";
  const std::string junit_line =
      "info JUnit summary is ready: " + kFixedReportDir + "summary.junit.xml";
  // Comparing the whole log also fixes the order of the three lines, which are written once all
  // copies are made.
  EXPECT_EQ(logged(), "trace creating HTML summary\n" + json_line + "\n" + html_line + "\n" +
                          junit_line + "\n");
}

TEST_F(HtmlSummary, InterimSummaryStaysInTheWorkingDirectory) {
  create_html_summary(false, given(kMultiLineJson, kScriptTemplate));
  EXPECT_TRUE(fs::exists(html_summary));
  EXPECT_FALSE(fs::exists("integration_tool_reports"));
}

TEST_F(HtmlSummary, FinalSummariesAtDifferentSecondsKeepTheirOwnDirectories) {
  const auto path = given("{\"run\": 1}\n", kScriptTemplate);
  create_html_summary(true, path);
  // One second is the finest step of a directory name, here from 14-07-09 to 14-07-10. Within the
  // same second the second run would reuse the first one's directory, since an existing one is
  // accepted, and replace its files.
  clock_->seconds += 1;
  write_file(json_summary, "{\"run\": 2}\n");
  create_html_summary(true, path);

  EXPECT_EQ(read_file("integration_tool_reports/2024-Mar-05_14-07-09/summary.json"),
            "{\"run\": 1}\n");
  EXPECT_EQ(read_file("integration_tool_reports/2024-Mar-05_14-07-10/summary.json"),
            "{\"run\": 2}\n");
  EXPECT_EQ(read_file("integration_tool_reports/2024-Mar-05_14-07-10/summary.html"),
            "<html><script>const data = {\"run\":2};</script></html>\n");
}

TEST_F(HtmlSummary, CopyForAnInterimReportLogsOnlyAtTraceLevel) {
  write_file(json_summary, "{}\n");
  write_file(html_summary, "<html></html>");
  write_file(junit_summary, kJunitXml);
  // Called directly, because create_html_summary copies only a final summary. All three files must
  // exist beforehand.
  copy_to_report_dir(false);
  EXPECT_EQ(read_file(kFixedReportDir + "summary.html"), "<html></html>");
  const std::string json_line = "trace JSON summary is ready: " + kFixedReportDir + "summary.json";
  const std::string html_line = "trace HTML summary is ready: " + kFixedReportDir + "summary.html";
  const std::string junit_line =
      "trace JUnit summary is ready: " + kFixedReportDir + "summary.junit.xml";
  EXPECT_EQ(logged(), json_line + "\n" + html_line + "\n" + junit_line + "\n");
}

TEST_F(HtmlSummary, ReportDirectoryThatCannotBeCreatedIsAnErrorAfterTheHtmlIsWritten) {
  const auto path = given("{}\n", kScriptTemplate);
  // mkdir fails with EEXIST, as it would for an existing directory; the stat that follows finds a
  // plain file, so the error stands.
  write_file("integration_tool_reports", "a file in the way");
  EXPECT_EQ(error_of([&] { create_html_summary(true, path); }), "Can't create reports directory");
  EXPECT_TRUE(fs::exists(html_summary));
}

TEST_F(HtmlSummary, HtmlSummaryThatCannotBeWrittenIsAnErrorAndNothingIsCopied) {
  const auto path = given("{}\n", kScriptTemplate);
  // The page is complete in memory when the write meets this folder, and the exception then skips
  // the copy.
  fs::create_directory(html_summary);
  EXPECT_EQ(error_of([&] { create_html_summary(true, path); }),
            "Can't write summary.html: Is a directory");
  EXPECT_FALSE(fs::exists("integration_tool_reports/2024-Mar-05_14-07-09/summary.json"));
}

TEST_F(HtmlSummary, CopyThatCannotBeWrittenIsAnErrorThatNamesIt) {
  const auto path = given("{}\n", kScriptTemplate);
  // Creates the report directory in advance with a folder in the place of its HTML file. The
  // directory itself is accepted and summary.json is copied; the second copy then fails.
  fs::create_directories(kFixedReportDir + "summary.html");
  EXPECT_EQ(error_of([&] { create_html_summary(true, path); }),
            "Can't write " + kFixedReportDir + "summary.html: Is a directory");
  // The "is ready" lines follow the last copy, so not even the JSON that was already copied is
  // announced.
  EXPECT_THAT(logged(), Not(HasSubstr("summary is ready")));
}

// Text from the configuration or a module must not end the script element or start markup.
TEST_F(HtmlSummary, DataCannotBreakOutOfTheScript) {
  Result result;
  result.generic_info.user_configuration_comment = "</script><script>alert(1)</script>";
  // The second text holds each character that gets escaped: <, >, & and the line separators U+2028
  // and U+2029, which end a string literal in older JavaScript.
  result.generic_info.tested_modules = {
      {"0000:01:00.0", "<!-- a & b > c \u2028\u2029", "<img src=x onerror=alert(2)>"}};
  create_json_summary(result);
  const std::string json_text = read_file(json_summary);
  create_html_summary(false, given(json_text, kScriptTemplate));

  EXPECT_NE(json_text.find("\"</script><script>alert(1)</script>\""), std::string::npos)
      << "summary.json keeps the text as it is";

  const std::string page = read_file(html_summary);
  const std::string prefix = "<html><script>const data = ";
  const std::string suffix = ";</script></html>\n";
  // Both ends are asserted before the cut: on a shorter page the unsigned length below would wrap
  // around.
  ASSERT_EQ(page.rfind(prefix, 0), 0u);
  ASSERT_TRUE(page.ends_with(suffix));
  const std::string inserted =
      page.substr(prefix.size(), page.size() - prefix.size() - suffix.size());
  // Stricter than looking for "</script>": without any "<" no tag or comment can begin at all.
  for (const char* forbidden : {"<", ">", "&", "\u2028", "\u2029"}) {
    EXPECT_EQ(inserted.find(forbidden), std::string::npos) << forbidden;
  }
  EXPECT_NE(inserted.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(inserted), nlohmann::json::parse(json_text))
      << "the inserted text is the same JSON document";
}

TEST_F(HtmlSummary, PutsTheFactsOfTheRunWhereTheTemplateAsksForThem) {
  // The current and the maximum width differ (4 and 8), so that mixing up the two files would be
  // noticed.
  const quarvelsim::testing::ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "link": {"speed": "16.0 GT/s PCIe",
          "width": 4, "max_speed": "16.0 GT/s PCIe", "max_width": 8}}]})");
  Result result;
  // A text of the data that looks like the facts' place is data all the same.
  result.generic_info.user_configuration_comment = "%RUN_FACTS%";
  // The second location doesn't have the form of a PCI address, so no path is made from it and it
  // gets no entry under "Links".
  result.generic_info.tested_modules = {{"0000:01:00.0", "QV100", "S1"},
                                        {"../../../etc", "not a location", "S2"}};
  create_json_summary(result);
  // The facts stand before the data here, so the data is filled in first: a replacement at the
  // later position doesn't shift the earlier one. Both positions were found before the data came
  // in, which is why the quoted "%RUN_FACTS%" inside it stays.
  create_html_summary(
      true, given(read_file(json_summary),
                  "<script>const facts = \"%RUN_FACTS%\"; const data = \"%INTEGRATION_DATA%\";"
                  "</script>"));

  const std::string page = read_file(html_summary);
  const std::string facts_start = "<script>const facts = ";
  const std::string data_start = "; const data = ";
  ASSERT_EQ(page.rfind(facts_start, 0), 0u) << page;
  const auto data_at = page.find(data_start);
  ASSERT_NE(data_at, std::string::npos) << page;
  const auto facts =
      nlohmann::json::parse(page.substr(facts_start.size(), data_at - facts_start.size()));
  // The 10 left out at the end are the characters of ";</script>".
  const auto data = nlohmann::json::parse(
      page.substr(data_at + data_start.size(), page.size() - data_at - data_start.size() - 10));

  char host[256] = {};
  // One byte less than the buffer, so that a name cut short still ends in a zero.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(facts["Host"], host);
  EXPECT_EQ(facts["Tool version"], QuarvelIntegrationToolVersion);
  EXPECT_EQ(facts["Report written"], "05-03-2024 14-07-09");
  EXPECT_EQ(facts["Final"], true);
  // The widths are numbers in the session but strings here, because the facts carry the first line
  // of each link file as text. Comparing the whole object also proves that the second module has
  // no entry.
  EXPECT_EQ(facts["Links"], nlohmann::json::parse(R"({"0000:01:00.0": {
      "current_link_speed": "16.0 GT/s PCIe", "current_link_width": "4",
      "max_link_speed": "16.0 GT/s PCIe", "max_link_width": "8"}})"));
  EXPECT_EQ(data["Integration Tool"]["Generic info"]["User configuration comment"], "%RUN_FACTS%");
}

TEST_F(HtmlSummary, InstalledTemplateTakesTheData) {
  write_file(json_summary, kMultiLineJson);
  create_html_summary(false, QIT_BUILT_TEMPLATE);
  const std::string page = read_file(html_summary);
  // Only the first placeholder is ever filled, so this also shows that the template holds the word
  // just once.
  EXPECT_EQ(page.find("%INTEGRATION_DATA%"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"report-data\">{\"a\":[1],\"b\":\"x "
                      "y\"}</script>"),
            std::string::npos);
}

TEST_F(HtmlSummary, DateOfTheRunIsLocalTime) {
  EXPECT_EQ(get_date(), "05-03-2024 14-07-09");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // The sign in a TZ value counts westwards, so "CET-1" is one hour ahead of UTC and 14 becomes
  // 15. TearDown puts the zone back.
  EXPECT_EQ(get_date(), "05-03-2024 15-07-09");
}

using FileHelpers = SummaryTest;

TEST_F(FileHelpers, CreateDirectoryAcceptsAnExistingDirectory) {
  createDirectory("reports");
  EXPECT_NO_THROW(createDirectory("reports"));
  struct stat status {};
  ASSERT_EQ(::stat("reports", &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(FileHelpers, CreateDirectoryRejectsWhatItCannotCreate) {
  write_file("plain_file", "x");
  // Three different failures with one message: a file of that name exists, a file stands where a
  // parent folder should be, and the parent is missing, since only the last level is created.
  for (const char* path : {"plain_file", "plain_file/below", "missing_parent/child"}) {
    try {
      createDirectory(path);
      ADD_FAILURE() << path << " raised no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Can't create reports directory") << path;
    }
  }
}

TEST_F(FileHelpers, CopyFileCopiesEveryByte) {
  // The length 14 takes in the zero byte in the middle and the one that ends the literal.
  const std::string bytes("line\r\n\0\xff\x1a end", 14);
  write_file("source.bin", bytes);
  // Longer than the source, so a copy that didn't replace the target whole would leave some of the
  // 100 letters behind.
  write_file("target.bin", std::string(100, 'x'));
  copyFile("source.bin", "target.bin");
  EXPECT_EQ(read_file("target.bin"), bytes);
}

TEST_F(FileHelpers, CopyFileOfAMissingSourceIsAnErrorAndKeepsTheTarget) {
  write_file("target.bin", "kept");
  // The source is read completely before the write starts, so a failure there can't touch the
  // target.
  EXPECT_THROW(copyFile("missing.bin", "target.bin"), std::runtime_error);
  EXPECT_EQ(read_file("target.bin"), "kept");
}

// An interrupted run closes the summaries: what was written before stays as it was, and no
// summary of the cut-short run is written after. The gate closes for good, so a child process
// of the test closes it.
TEST_F(HtmlSummary, ClosedSummariesWriteNothing) {
  // All inputs are in place before the gate closes, so a missing page can't be put down to an
  // unreadable file.
  const auto path = given(kMultiLineJson, kScriptTemplate);
  EXPECT_EXIT(
      {
        qit::close_summaries();
        create_json_summary(Result{});
        create_junit_summary(Result{});
        create_html_summary(true, path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child process works in the same folder, so anything it wrote would be seen here. An
  // ungated create_json_summary would have replaced this text.
  EXPECT_EQ(read_file(json_summary), kMultiLineJson);
  EXPECT_EQ(read_file(junit_summary), kJunitXml);
  EXPECT_FALSE(fs::exists(html_summary));
  EXPECT_FALSE(fs::exists("integration_tool_reports"));
}

}  // namespace
