// The HTML report as a reader sees it: the summary is rendered into the built template and the
// page is opened in headless Chromium, which runs its script and draws its charts.

#include <filesystem>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/chromium.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_fixture.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using qit::testing::RenderedPage;
using ::testing::HasSubstr;

class HtmlReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qit::testing::find_chromium().empty()) {
      GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs the package "
                      "chromium): the report is not opened in a browser";
    }
  }

  RenderedPage open(const nlohmann::json& summary, const fs::path& screenshot = {}) {
    const std::string page = qit::testing::write_html_report(summary);
    qit::testing::ChromiumOptions options;
    options.screenshot = screenshot;
    return qit::testing::render_in_chromium(page, options);
  }

  // The page ran to its end without a script error, asked for nothing outside itself and fits
  // the window's width.
  static void expect_clean(const RenderedPage& page, bool tables_fit = true) {
    EXPECT_EQ(page.attribute("data-report-state"), "ready");
    EXPECT_EQ(page.attribute("data-charts-state"), "complete");
    EXPECT_EQ(page.attribute("data-js-errors"), "");
    EXPECT_EQ(page.attribute("data-blocked-requests"), "");
    EXPECT_EQ(page.attribute("data-render-problems"), "");
    EXPECT_EQ(page.attribute("data-overflow-px"), "0") << "the page scrolls sideways";
    if (tables_fit) {
      EXPECT_EQ(page.attribute("data-table-overflow-px"), "0") << "a table scrolls";
    }
    EXPECT_TRUE(contains(page.dom, "content=\"default-src 'none';"))
        << "the page's policy forbids every request";
    // Nothing in the page refers to anything but its own anchors.
    const std::regex reference(R"(\s(src|href|srcset|action)="(?!#))");
    EXPECT_FALSE(std::regex_search(page.dom, reference)) << "the page refers to another file";
  }

  static bool contains(const std::string& dom, const std::string& text) {
    return dom.find(text) != std::string::npos;
  }

  // The DOM is long: a failed check names what it looked for, not the whole page.
  static void expect_in_page(const RenderedPage& page, std::initializer_list<const char*> texts) {
    for (const char* text : texts) EXPECT_TRUE(contains(page.dom, text)) << "missing: " << text;
  }
  static void expect_not_in_page(const RenderedPage& page,
                                 std::initializer_list<const char*> texts) {
    for (const char* text : texts) EXPECT_FALSE(contains(page.dom, text)) << "present: " << text;
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  qit::testing::ScopedWorkDir work_dir_{"qit_html_report"};
  qit::testing::LogCapture log_;
};

TEST_F(HtmlReport, ShowsEverySectionAndChartOfTwoModules) {
  fs::create_directories(QIT_TEST_ARTEFACT_DIR);
  const fs::path screenshot = fs::path(QIT_TEST_ARTEFACT_DIR) / "html_report_two_modules.png";
  fs::remove(screenshot);

  const RenderedPage page = open(qit::testing::summary_with_every_kind(), screenshot);

  expect_clean(page);
  EXPECT_EQ(page.attribute("data-sections"),
            "test-summary tested-modules inference-difference pcie-throughput thermal-theta "
            "pcie-configuration thermal-stress performance over-current");
  EXPECT_THAT(
      lines_of(page.attribute("data-charts")),
      ::testing::UnorderedElementsAre(
          "pcie-throughput", "thermal-theta 0000:01:00.0", "thermal-theta 0000:02:00.0",
          "thermal-stress 0000:01:00.0", "thermal-stress 0000:02:00.0", "performance 0000:01:00.0",
          "performance 0000:02:00.0", "over-current 0000:01:00.0", "over-current 0000:02:00.0"));
  expect_in_page(
      page,
      {"3 of 14 test results failed", "Rack 4, slot B: two modules behind the PCIe switch",
       "Detected PCIe width is x2, expected x4", "estimated Tj when running", "@media print {"});
  EXPECT_TRUE(fs::exists(screenshot) && fs::file_size(screenshot) > 10000)
      << "the screenshot is kept as " << screenshot;
}

TEST_F(HtmlReport, StringsFromTheDataAreShownAsText) {
  const std::string markup =
      " <b>bold</b></script><img src=x onerror=\"document.title='injected'\"><!--";
  const RenderedPage page = open(
      qit::testing::with_suffix_on_every_string(qit::testing::summary_with_every_kind(), markup));

  // Its made-up words are too long for a table cell: they may scroll inside their table only.
  expect_clean(page, /*tables_fit=*/false);
  expect_not_in_page(page, {"<b>bold</b>", "<img", "injected</title>"});
  expect_in_page(page, {"&lt;b&gt;bold&lt;/b&gt;&lt;/script&gt;&lt;img src=x"});
}

TEST_F(HtmlReport, InterimReportOfTheOverCurrentTestSaysSo) {
  const RenderedPage page = open(qit::testing::interim_over_current_summary("96.qnf"));

  expect_clean(page);
  expect_in_page(page, {"Interim report: the over-current test was still running",
                        "Network 96.qnf had just started on 0000:01:00.0"});
  EXPECT_THAT(page.attribute("data-sections"), HasSubstr("over-current"));
}

TEST_F(HtmlReport, EmptyRunAndUnknownRecordsStillMakeAPage) {
  qit::testing::ReportShape one_module;
  one_module.modules = 1;
  nlohmann::json summary = qit::testing::summary_with_every_kind(one_module);
  auto& tool = summary["Integration Tool"];
  tool["Tests"] = {nullptr, {{"Future Test", {{"Device ID", "0000:01:00.0"}}}}};
  tool["Generic info"]["Tests summary"] = nlohmann::json::array();

  const RenderedPage page = open(summary);

  expect_clean(page);
  EXPECT_EQ(page.attribute("data-sections"), "test-summary tested-modules unknown-records");
  expect_in_page(page, {"No test result in this report", "Future Test"});
}

}  // namespace
