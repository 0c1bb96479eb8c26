// The HTML report as a reader sees it: the summary is rendered into the built template and the
// page is opened in headless Chromium, which runs its script and draws its charts.

#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli.h"
#include "sim/testing/scoped_session.h"
#include "testers/test_catalogue.h"
#include "tests/support/chromium.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_fixture.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using qit::testing::RenderedPage;
using ::testing::HasSubstr;
using ::testing::Not;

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
            "module-grid test-summary tested-modules inference-difference pcie-throughput "
            "thermal-theta pcie-configuration thermal-stress performance over-current");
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

TEST_F(HtmlReport, InterimReportOfTheOverCurrentTestNamesEveryModuleInProgress) {
  nlohmann::json summary = qit::testing::interim_over_current_summary("96.qnf", 4);
  // The last module had got one rung further.
  summary["Integration Tool"]["Tests"].back()["Over Current Test"]["Results"][0]["Tested NN"] =
      "108.qnf";
  const RenderedPage page = open(summary);

  expect_clean(page);
  expect_in_page(page, {"Interim report: the over-current test was still running",
                        "Network 96.qnf had just started on 0000:01:00.0, 0000:02:00.0 and "
                        "0000:03:00.0; network 108.qnf had just started on 0000:04:00.0. If the "
                        "run did not finish, the host stopped during those networks."});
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
  EXPECT_EQ(page.attribute("data-sections"),
            "module-grid test-summary tested-modules unknown-records");
  expect_in_page(page, {"No test result in this report", "Future Test"});
}

}  // namespace

namespace {

using nlohmann::json;

// The markup of the section with id `id`, up to the next section.
std::string section_of(const std::string& markup, const std::string& id) {
  const std::size_t named = markup.find(" id=\"" + id + "\"");
  if (named == std::string::npos) return "";
  const std::size_t start = markup.rfind("<section", named);
  if (start == std::string::npos) return "";
  const std::size_t end = markup.find("<section", start + 1);
  return markup.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
    ++count;
  }
  return count;
}

json& record_of(json& summary, const std::string& kind, int module) {
  int seen = 0;
  for (auto& element : summary["Integration Tool"]["Tests"]) {
    if (element.contains(kind) && seen++ == module) return element[kind];
  }
  throw std::runtime_error("no record " + kind);
}

json& summary_line_of(json& summary, const std::string& test_name, int module) {
  int seen = 0;
  for (auto& line : summary["Integration Tool"]["Generic info"]["Tests summary"]) {
    if (line["Test name"] == test_name && seen++ == module) return line;
  }
  throw std::runtime_error("no summary line " + test_name);
}

void set_verdict(json& summary, const std::string& kind, const std::string& test_name, int module,
                 const std::string& verdict, const std::string& description) {
  record_of(summary, kind, module)["Pass / Fail"] = verdict;
  record_of(summary, kind, module)["Fail description"] = description;
  summary_line_of(summary, test_name, module)["Pass / Fail"] = verdict;
}

// Two modules with the faults whose pages used to mislead: totals that rounding puts on the
// wrong side of the threshold, a theta fit that was not made, a network without a reference, a
// prediction from one sample of a 55 s run, a link at a speed the generation table does not
// know, failures caused by another module's.
json misleading_run() {
  qit::testing::ReportShape shape;
  shape.stress_samples = 60;
  json summary = qit::testing::summary_with_every_kind(shape);
  summary["Integration Tool"]["Generic info"]["Version tool"] = "cfg-7";

  const std::string throughput = "PCIe throughput test";
  for (int m = 0; m < 2; ++m) {
    json& record = record_of(summary, throughput, m);
    record["Host -> Device"]["send"] = m == 0 ? 10.0 : 9.99;
    record["Device -> Host"]["recv"] = m == 0 ? 10.0 : 9.99;
    set_verdict(summary, throughput, "PCIe Throughput Test", m, "Fail",
                "recv rate is too low: 19.995001 < 20.000000");
  }

  json& theta = record_of(summary, "Temperature Theta Estimation Test", 1);
  theta["Estimated ambient temperature [C]"] = 0.0;
  theta["Estimated thermal resistance [C/W]"] = 0.0;
  theta["Linear Regression params"] = {{"R_2", {0.0}}, {"ambient_temp", {0.0}}, {"theta", {0.0}}};
  for (auto& rows : theta["temperature data"]) rows = json::array();
  set_verdict(summary, "Temperature Theta Estimation Test", "Temperature Theta Estimation Test", 1,
              "Fail", "bad linear fit: fewer than two different power points");

  record_of(summary, "Performance Test", 0)["Results"][0]["Reference0 FPS"] = -1;
  record_of(summary, "Performance Test", 1)["Results"][2]["Measured FPS"] = 180;
  set_verdict(summary, "Performance Test", "Performance test", 1, "Fail", "");

  json& stress = record_of(summary, "Thermal Stress Test", 0);
  stress["average temperature measurements"] = {45.0};
  stress["tinf parameters results"]["optimal_time_constant"] = 200.0;
  stress["tinf parameters results"]["optimal_temperature_charge"] = 10.0;
  summary_line_of(summary, "Thermal Stress Test", 0)["Test duration [s]"] = 55.0;

  json& link = record_of(summary, "PCIe Configuration Test", 1);
  link["Detected PCIe configuration"] = {{"#Lanes", {4}}, {"Generation", {0}}};
  set_verdict(summary, "PCIe Configuration Test", "PCIe Configuration", 1, "Fail",
              "expected (left) values do not match actual (right) values. Width: 4:4, "
              "generation: 3:0");

  set_verdict(summary, "Over Current Test", "Over Current Test", 0, "Fail",
              "stopped because 0000:02:00.0 failed: test failed due to overcurrent");
  return summary;
}

TEST_F(HtmlReport, ShowsWhatTheRunJudgedAndWhyModulesFailed) {
  const quarvelsim::testing::ScopedSession session(R"({"devices": [
      {"location": "0000:01:00.0"},
      {"location": "0000:02:00.0", "link": {"speed": "16.0 GT/s PCIe", "width": 4,
                                            "max_speed": "16.0 GT/s PCIe", "max_width": 4}}]})");
  fs::create_directories(QIT_TEST_ARTEFACT_DIR);
  const RenderedPage page =
      open(misleading_run(), fs::path(QIT_TEST_ARTEFACT_DIR) / "html_report_misleading_run.png");
  expect_clean(page);
  EXPECT_EQ(page.attribute("data-chart-overflow-px"), "0");
  const std::string shown = qit::testing::shown_markup(page.dom);

  // The run's identity, the configuration's version named as such, a readable date.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (const std::string& fact : std::vector<std::string>{
           "<b>Started</b>13 Dec 2026, 16:47:49</div>", "<b>Configuration version</b>cfg-7</div>",
           "<b>Tool version</b>" + QuarvelIntegrationToolVersion + "</div>",
           "<b>Host</b>" + std::string(host) + "</div>", "<b>Interim report written</b>"}) {
    EXPECT_THAT(shown, HasSubstr(fact));
  }

  // Totals as judged: the rounded rates sum to 19.99 on both sides.
  const std::string throughput = section_of(shown, "pcie-throughput");
  EXPECT_THAT(throughput, HasSubstr("\u2265 20.00 (sum of the rounded rates: 19.99)"));
  EXPECT_THAT(throughput, HasSubstr("19.995 &lt; 20.000"));
  EXPECT_THAT(throughput, Not(HasSubstr("19.99 &lt; 20.00")));
  EXPECT_THAT(throughput, Not(HasSubstr("20.00 \u2265 20.00")));

  // No fit, and why; no fit line; the fitted module's chart shows its limits.
  const std::string theta = section_of(shown, "thermal-theta");
  EXPECT_THAT(theta, HasSubstr("No fit: bad linear fit: fewer than two different power points."));
  EXPECT_THAT(theta, HasSubstr("data-chart=\"thermal-theta 0000:02:00.0\" "
                               "data-series=\"Operating points\""));
  EXPECT_THAT(theta, Not(HasSubstr("Theta 0.00")));
  EXPECT_TRUE(std::regex_search(
      theta, std::regex("data-chart=\"thermal-theta 0000:01:00.0\"[^>]*data-limits=\"throttling "
                        "from [0-9.]+ \u00b0C\\|temperature limit [0-9.]+ \u00b0C\"")))
      << theta;

  // No reference: no ratio, no negative figures.
  const std::string performance = section_of(shown, "performance");
  EXPECT_THAT(performance, HasSubstr("no reference"));
  EXPECT_FALSE(std::regex_search(performance, std::regex(">-[0-9.]+( %)?<"))) << performance;

  // The stress run as run, its prediction marked.
  const std::string stress = section_of(shown, "thermal-stress");
  EXPECT_THAT(stress, HasSubstr("<b>Ran</b><span>55 s</span>"));
  EXPECT_THAT(stress, HasSubstr("<b>Planned</b><span>60 min</span>"));
  EXPECT_THAT(stress, HasSubstr("Uncertain prediction: made from a single sample; Tau at the "
                                "edge of the fitted range (200 to 3000 s)."));
  // The die temperature limits of the module's thermal records, none where no fit was made.
  EXPECT_TRUE(std::regex_search(
      stress, std::regex("data-chart=\"thermal-stress 0000:01:00.0\"[^>]*data-limits=\"throttling "
                         "from [0-9.]+ \u00b0C\\|temperature limit [0-9.]+ \u00b0C\"")))
      << stress;
  EXPECT_TRUE(std::regex_search(
      stress, std::regex("data-chart=\"thermal-stress 0000:02:00.0\"[^>]*data-limits=\"\"")))
      << stress;

  // The speed read beside a generation the tool does not know.
  EXPECT_THAT(section_of(shown, "pcie-configuration"),
              HasSubstr("16.0 GT/s PCIe x4 (generation unknown to the tool, recorded as 0)"));

  // Why, at a glance: reasons in the summary, root causes before what they caused, links to
  // the records.
  const std::string summary = section_of(shown, "test-summary");
  const auto root_cause = summary.find("fewer than two different power points");
  const auto caused = summary.find("failed: test failed due to overcurrent");
  ASSERT_NE(root_cause, std::string::npos) << summary;
  ASSERT_NE(caused, std::string::npos) << summary;
  EXPECT_LT(root_cause, caused);
  EXPECT_THAT(summary, HasSubstr("href=\"#pcie-configuration--0000-02-00-0\""));
  EXPECT_THAT(shown, HasSubstr("id=\"pcie-configuration--0000-02-00-0\""));
  EXPECT_THAT(shown, HasSubstr("id=\"over-current--0000-01-00-0\""));

  // The grid: a cell per module and test, its reason on hover.
  const std::string grid = section_of(shown, "module-grid");
  EXPECT_THAT(grid, HasSubstr("title=\"bad linear fit: fewer than two different power points\""));
  EXPECT_THAT(grid, HasSubstr("<td class=\"grid-cell collateral\" title=\"stopped because "
                              "0000:02:00.0 failed: test failed due to overcurrent\">"));

  // Outliers among the modules.
  EXPECT_THAT(section_of(shown, "over-current"),
              HasSubstr("data-outlier=\"earliest over-current rung\""));
  EXPECT_THAT(performance, HasSubstr("data-outlier=\"lowest rate against reference\""));

  // One name per test.
  for (const char* other_name : {"Over Current Test", "Performance test", "PCIe Configuration Test",
                                 "Temperature Theta Estimation Test"}) {
    EXPECT_THAT(shown, Not(HasSubstr(other_name)));
  }
}

// Sixteen modules in a performance test that one over-current ended: one root cause, fifteen
// modules it stopped.
json one_cause_among_sixteen() {
  qit::testing::ReportShape shape;
  shape.modules = 16;
  shape.stress_samples = 60;
  shape.with_failures = false;
  json summary = qit::testing::summary_with_every_kind(shape);
  const std::string performance = test_row(TestKind::performance).json_key;
  const std::string name = test_row(TestKind::performance).display_name;
  for (int m = 0; m < 16; ++m) {
    set_verdict(summary, performance, name, m, "Fail",
                m == 5 ? "test failed due to overcurrent"
                       : "stopped because 0000:06:00.0 failed: test failed due to overcurrent");
  }
  return summary;
}

// The root cause's row, before every other failure, and one row for the modules it stopped.
TEST_F(HtmlReport, TheRootCauseStandsApartFromTheModulesItStopped) {
  json summary = one_cause_among_sixteen();
  // Texts that only look like it: a module naming itself, words of another shape.
  const std::string theta = test_row(TestKind::thermal_theta).json_key;
  set_verdict(summary, theta, test_row(TestKind::thermal_theta).display_name, 2, "Fail",
              "stopped because 0000:03:00.0 failed: can't read chip temperature");
  const std::string stress = test_row(TestKind::thermal_stress).json_key;
  set_verdict(summary, stress, test_row(TestKind::thermal_stress).display_name, 3, "Fail",
              "Inference process stopped because 0000:09:00.0 was reset");
  const RenderedPage page = open(summary);
  expect_clean(page);
  const std::string shown = qit::testing::shown_markup(page.dom);
  const std::string table = section_of(shown, "test-summary");

  const std::regex row("<tr class=\"(failed|collateral)\">([\\s\\S]*?)</tr>");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows.push_back((*it)[1].str() + ": " +
                   std::regex_replace((*it)[2].str(), std::regex("<[^>]*>"), ""));
  }
  ASSERT_EQ(rows.size(), 4u) << table;
  EXPECT_THAT(rows[0], ::testing::StartsWith("failed: "));
  EXPECT_THAT(rows[0], HasSubstr("Thermal theta estimation0000:03:00.0stopped because "
                                 "0000:03:00.0 failed: can't read chip temperature"));
  EXPECT_THAT(rows[1], ::testing::StartsWith("failed: "));
  EXPECT_THAT(rows[1], HasSubstr("Thermal stress0000:04:00.0Inference process stopped because "
                                 "0000:09:00.0 was reset"));
  EXPECT_THAT(rows[2], ::testing::StartsWith("failed: "));
  EXPECT_THAT(rows[2], HasSubstr("Performance0000:06:00.0test failed due to overcurrent"));
  EXPECT_THAT(rows[3], ::testing::StartsWith("collateral: "));
  EXPECT_THAT(rows[3], HasSubstr("Performance15 modules: 0000:01:00.0, 0000:02:00.0, "
                                 "0000:03:00.0, 0000:04:00.0, 0000:05:00.0, 0000:07:00.0"));
  EXPECT_THAT(rows[3], HasSubstr("0000:10:00.0stopped because 0000:06:00.0 failed: test failed "
                                 "due to overcurrent"));
  // The cause is a link to the record of the module that failed.
  EXPECT_THAT(table, HasSubstr("stopped because <a href=\"#performance--0000-06-00-0\">"));
  // The grid tells them apart too.
  const std::string grid = section_of(shown, "module-grid");
  EXPECT_EQ(count_of(grid, "<td class=\"grid-cell collateral\""), 15);
  EXPECT_EQ(count_of(grid, "<td class=\"grid-cell fail\""), 3);
}

TEST_F(HtmlReport, PrintsTwoModulesOnAFewPages) {
  const std::string page = qit::testing::write_html_report(qit::testing::summary_with_every_kind());
  fs::create_directories(QIT_TEST_ARTEFACT_DIR);
  const fs::path pdf = fs::path(QIT_TEST_ARTEFACT_DIR) / "html_report_two_modules.pdf";
  const int pages = qit::testing::print_to_pdf(page, pdf);
  EXPECT_GE(pages, 2) << "page 1 is the sign-off page, the sections follow";
  EXPECT_LE(pages, 6) << pdf;
}

}  // namespace

namespace {

struct PaperCase {
  const char* name;
  qit::testing::Paper paper;
};

class HtmlReportOnPaper : public HtmlReport, public ::testing::WithParamInterface<PaperCase> {};

// Page 1 is the sign-off page, the sections follow on a few pages, and no chart reaches into
// the parts around it: a failure never reads as its neighbour's.
TEST_P(HtmlReportOnPaper, PrintsTwoModulesOnAFewPagesWithNoChartOverAnotherPart) {
  const std::string page = qit::testing::write_html_report(qit::testing::summary_with_every_kind());
  fs::create_directories(QIT_TEST_ARTEFACT_DIR);
  const fs::path pdf = fs::path(QIT_TEST_ARTEFACT_DIR) /
                       (std::string("html_report_two_modules_") + GetParam().name + ".pdf");
  const int pages = qit::testing::print_to_pdf(page, pdf, GetParam().paper);
  EXPECT_GE(pages, 2) << pdf;
  EXPECT_LE(pages, 6) << pdf;
  EXPECT_THAT(qit::testing::print_layout_faults(page, GetParam().paper), ::testing::IsEmpty());
}

// The misleading run's page has the widest tables and most notes.
TEST_P(HtmlReportOnPaper, NoChartOfAFaultyRunReachesIntoAnotherPart) {
  const std::string page = qit::testing::write_html_report(misleading_run());
  EXPECT_THAT(qit::testing::print_layout_faults(page, GetParam().paper), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Papers, HtmlReportOnPaper,
                         ::testing::Values(PaperCase{"A4", qit::testing::Paper::a4},
                                           PaperCase{"Letter", qit::testing::Paper::letter}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The print layout check itself: a drawing taller than its box covers the next module's
// header; a chart a page may cut is named too.
TEST_F(HtmlReport, PrintLayoutCheckNamesAChartOverTheNextPart) {
  qit::e2e::write_file(
      "charts.html",
      "<!DOCTYPE html><html data-report-state=\"ready\" data-charts-state=\"complete\"><head>"
      "</head><body><div class=\"chart\" data-chart=\"tall\" style=\"height: 50px; "
      "break-inside: avoid\"><canvas style=\"display: block; width: 100px; height: 200px\">"
      "</canvas></div><h3>0000:02:00.0</h3><div class=\"chart\" data-chart=\"breakable\" "
      "style=\"height: 50px\"></div></body></html>");
  EXPECT_THAT(qit::testing::print_layout_faults("charts.html", qit::testing::Paper::a4),
              ::testing::ElementsAre("tall overlaps h3: 0000:02:00.0", "tall overlaps div.chart: ",
                                     "breakable may be cut by a page"));
}

}  // namespace
