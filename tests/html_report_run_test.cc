// The HTML report of a whole run of the installed tool on the simulated default host, opened in
// headless Chromium as the integrator would open it.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/chromium.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The page's section for each kind of record, and whether its records come with a chart.
const std::map<std::string, std::pair<std::string, bool>> kSections = {
    {"Inference Difference test", {"inference-difference", false}},
    {"PCIe throughput test", {"pcie-throughput", true}},
    {"Temperature Theta Estimation Test", {"thermal-theta", true}},
    {"PCIe Configuration Test", {"pcie-configuration", false}},
    {"Thermal Stress Test", {"thermal-stress", true}},
    {"Performance Test", {"performance", true}},
    {"Over Current Test", {"over-current", true}},
};

// Every test, with the stress run cut to two minutes of the long-term flow.
json config_of_every_test() {
  json config =
      qit::e2e::config_selecting({TEST_INFER, TEST_PCIE_THROUGHPUT, TEST_THERMAL, TEST_PCIE_CONFIG,
                                  TEST_STRESS, TEST_PERFORMANCE, TEST_OC});
  config["general_configuration"]["continue_to_next_test_upon_failure"] = true;
  config["thermal_stress_test_parameters"] =
      json::array({{{"selected_pcie_id", {"all"}},
                    {"parameters", {{"tinf_prediction_run", false}, {"duration", 2}}}}});
  return config;
}

TEST(HtmlReportOfARun, ShowsEverySectionAndChartOfTheSimulatedRun) {
  if (qit::testing::find_chromium().empty()) {
    GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs the package "
                    "chromium): the report is not opened in a browser";
  }
  if (qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer) {
    // The whole battery paced for this build would take minutes; the page is not threaded, and
    // each test's run is checked under this build by its own end-to-end tests.
    GTEST_SKIP() << "the whole battery is too slow for its time scale in a sanitized build";
  }
  const qit::e2e::TempDir dir("qit_html_run");
  qit::e2e::write_file(dir.path() / "input.json", config_of_every_test().dump(2));
  const auto outcome = qit::e2e::run_tool_on_platform(dir.path(), "", {"input.json"}, 200);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  fs::create_directories(QIT_TEST_ARTEFACT_DIR);
  qit::testing::ChromiumOptions options;
  options.screenshot = fs::path(QIT_TEST_ARTEFACT_DIR) / "html_report_simulated_run.png";
  const auto page = qit::testing::render_in_chromium(dir.path() / "summary.html", options);

  EXPECT_EQ(page.attribute("data-report-state"), "ready");
  EXPECT_EQ(page.attribute("data-charts-state"), "complete");
  EXPECT_EQ(page.attribute("data-js-errors"), "");
  EXPECT_EQ(page.attribute("data-blocked-requests"), "");
  EXPECT_EQ(page.attribute("data-render-problems"), "");
  EXPECT_EQ(page.attribute("data-overflow-px"), "0");
  EXPECT_EQ(page.attribute("data-table-overflow-px"), "0");

  // Every kind of record in the summary has its section, and a chart where it draws one.
  std::string sections = "module-grid test-summary tested-modules";
  std::set<std::string> seen;
  const json summary = qit::e2e::read_summary(dir.path());
  for (const auto& element : summary["Integration Tool"]["Tests"]) {
    ASSERT_TRUE(element.is_object()) << element;
    const std::string kind = element.begin().key();
    ASSERT_TRUE(kSections.contains(kind)) << kind;
    if (seen.insert(kind).second) sections += " " + kSections.at(kind).first;
  }
  EXPECT_EQ(page.attribute("data-sections"), sections);
  const std::string charts = "\n" + page.attribute("data-charts");
  for (const auto& kind : seen) {
    const auto& [section, has_chart] = kSections.at(kind);
    if (has_chart) {
      EXPECT_NE(charts.find("\n" + section), std::string::npos) << section;
    }
  }
  EXPECT_TRUE(fs::exists(options.screenshot));
}

std::string as_html_text(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Five modules, four of them faulty: a link trained to x2, a low current limit, corrupt output
// with a red alarm, and on a 16 GT/s link a tool that dies on the heavy network.
constexpr const char* kFaultyHost = R"({"devices": [
  {"location": "0000:01:00.0"},
  {"location": "0000:02:00.0", "link": {"speed": "8.0 GT/s PCIe", "width": 2,
                                        "max_speed": "8.0 GT/s PCIe", "max_width": 4}},
  {"location": "0000:03:00.0", "overcurrent_a": 1.0},
  {"location": "0000:04:00.0", "faults": {"corrupt_output": true,
      "alarm": {"event": "red_temperature", "network": "77.qnf", "after_s": 5}}},
  {"location": "0000:05:00.0", "link": {"speed": "16.0 GT/s PCIe", "width": 4,
                                        "max_speed": "16.0 GT/s PCIe", "max_width": 4},
   "faults": {"tool_exits_after_s": {"after_s": 3, "network": "heavy_load.qnf"}}}
]})";

TEST(HtmlReportOfARun, FaultyHostShowsEveryFailureWithItsReason) {
  if (qit::testing::find_chromium().empty()) {
    GTEST_SKIP() << "Chromium is not installed: the report is not opened in a browser";
  }
  if (qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer) {
    GTEST_SKIP() << "the page is not threaded; the runs are checked under this build elsewhere";
  }
  const qit::e2e::TempDir dir("qit_html_faulty_run");
  json config =
      qit::e2e::config_selecting({TEST_INFER, TEST_PCIE_CONFIG, TEST_PERFORMANCE, TEST_OC});
  config["general_configuration"]["continue_to_next_test_upon_failure"] = true;
  qit::e2e::write_file(dir.path() / "input.json", config.dump(2));
  qit::e2e::write_file(dir.path() / "platform.json", kFaultyHost);
  const auto outcome = qit::e2e::run_tool_on_platform(
      dir.path(), (dir.path() / "platform.json").string(), {"input.json"}, 100);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  fs::create_directories(QIT_TEST_ARTEFACT_DIR);
  qit::testing::ChromiumOptions options;
  options.screenshot = fs::path(QIT_TEST_ARTEFACT_DIR) / "html_report_faulty_host.png";
  const auto page = qit::testing::render_in_chromium(dir.path() / "summary.html", options);
  EXPECT_EQ(page.attribute("data-report-state"), "ready");
  EXPECT_EQ(page.attribute("data-charts-state"), "complete");
  EXPECT_EQ(page.attribute("data-js-errors"), "");
  EXPECT_EQ(page.attribute("data-render-problems"), "");
  EXPECT_EQ(page.attribute("data-overflow-px"), "0");
  EXPECT_EQ(page.attribute("data-chart-overflow-px"), "0");
  const std::string shown = qit::testing::shown_markup(page.dom);

  // A cell per module and test.
  std::size_t cells = 0;
  for (std::size_t at = 0; (at = shown.find("<td class=\"grid-cell", at)) != std::string::npos;
       ++at) {
    ++cells;
  }
  EXPECT_EQ(cells, 5u * 4u);
  EXPECT_NE(shown.find("Gen 0 (16.0 GT/s, not in the table) x4"), std::string::npos);

  // Every record that failed for a reason of its own shows that reason.
  const json summary = qit::e2e::read_summary(dir.path());
  std::size_t failed = 0;
  for (const auto& element : summary["Integration Tool"]["Tests"]) {
    const json& record = element.begin().value();
    if (record["Pass / Fail"] == "Pass") continue;
    ++failed;
    const std::string reason = record["Fail description"];
    if (reason.empty()) continue;
    EXPECT_NE(shown.find(as_html_text(reason)), std::string::npos) << reason;
  }
  EXPECT_GE(failed, 3u) << "the link, the output and the dying tool fail their tests";
}

}  // namespace
