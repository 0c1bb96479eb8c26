// The HTML report of a whole run of the installed tool on the simulated default host, opened in
// headless Chromium as the integrator would open it.
#include <filesystem>
#include <map>
#include <set>
#include <string>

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
  std::string sections = "test-summary tested-modules";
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

}  // namespace
