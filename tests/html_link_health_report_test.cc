// The PCIe link health section of the HTML report, opened in headless Chromium: a table per
// module and per test, the counts behind a failure highlighted, "not available" where the kernel
// published no counters, and the test's column in the grid.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/chromium.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// The parameters are json, not int, so that a caller can pass nullptr for a counter without a
// value. The three keys stay in place and hold null.
json counts(json correctable, json nonfatal, json fatal) {
  return {{"correctable", correctable}, {"non-fatal", nonfatal}, {"fatal", fatal}};
}

json link(const char* speed, int width) {
  return {{"speed", speed}, {"width", width}};
}

// Wraps the fields in an object whose single key is the kind of test. A null port stands for a
// module with no port above it, and tests must already be a JSON array. The limit of 1.0 has to
// agree with the "limit 1" in the failure text of summary().
json link_record(const std::string& device, const std::string& verdict,
                 const std::string& description, const std::string& counters, json port,
                 json tests) {
  return {{"PCIe Link Health",
           {{"Device ID", device},
            {"Pass / Fail", verdict},
            {"Fail description", description},
            {"Error counters", counters},
            {"Port", port},
            {"Test Parameters", {{"max_correctable_per_minute", 1.0}}},
            {"Tests", tests}}}};
}

json summary() {
  const json failing_tests = json::array({{{"Test name", "PCIe Throughput Test"},
                                           {"Minutes of load", 3.0},
                                           {"Module errors", counts(0, 0, 0)},
                                           {"Port errors", counts(12, 0, 0)},
                                           {"Link before", link("8.0 GT/s PCIe", 4)},
                                           {"Link after", link("8.0 GT/s PCIe", 4)}},
                                          {{"Test name", "Thermal Stress Test"},
                                           {"Minutes of load", 60.0},
                                           {"Module errors", counts(0, 0, 0)},
                                           {"Port errors", counts(0, 0, 0)},
                                           {"Link before", link("8.0 GT/s PCIe", 4)},
                                           {"Link after", link("2.5 GT/s PCIe", 1)}}});
  // Absence takes two forms here: the module keeps its three counters, each null, while the port
  // has null in place of the whole object.
  const json bare_tests = json::array({{{"Test name", "PCIe Throughput Test"},
                                        {"Minutes of load", 3.0},
                                        {"Module errors", counts(nullptr, nullptr, nullptr)},
                                        {"Port errors", nullptr},
                                        {"Link before", link("8.0 GT/s PCIe", 4)},
                                        {"Link after", link("8.0 GT/s PCIe", 4)}}});
  // Written by hand from failing_tests, so change both together: 12 errors in 3.0 minutes of load
  // give 4.0 per minute, above the limit of 1, and the second half repeats the links before and
  // after the stress test.
  const std::string failure =
      "12 correctable errors at port 0000:00:01.0 during the PCIe Throughput Test (4.0 per minute "
      "of load, limit 1); link dropped from 8.0 GT/s x4 to 2.5 GT/s x1 during the Thermal Stress "
      "Test";
  json modules = json::array();
  json lines = json::array();
  // The same two locations return in the summary lines and in the link records below, and must
  // stay equal there.
  for (const char* location : {"0000:01:00.0", "0000:02:00.0"}) {
    modules.push_back(
        {{"PCIe location", location}, {"Product name", "QV100"}, {"Serial number", "S1"}});
  }
  // The duration is the sum of the loads in the record: 3 + 60 minutes, times 60, is 3780 seconds.
  lines.push_back({{"PCIe location", "0000:01:00.0"},
                   {"Pass / Fail", "Fail"},
                   {"Test duration [s]", 3780.0},
                   {"Test name", "PCIe Link Health"}});
  lines.push_back({{"PCIe location", "0000:02:00.0"},
                   {"Pass / Fail", "Pass"},
                   {"Test duration [s]", 3780.0},
                   {"Test name", "PCIe Link Health"}});
  // A braced list becomes a JSON object only if each element is a pair led by a string. The two
  // link records are objects, so the inner "Tests" list becomes an array.
  return {
      {"Integration Tool",
       {{"Generic info",
         {{"Date of execution", "14-12-2026 05-00-00"},
          {"Tested modules", modules},
          {"Tests summary", lines},
          {"User configuration comment", "link health"},
          {"Version tool", "1.0"},
          {"continue_to_next_test_upon_failure", true}}},
        {"Tests",
         {link_record("0000:01:00.0", "Fail", failure, "available", "0000:00:01.0", failing_tests),
          link_record("0000:02:00.0", "Pass", "", "not available", nullptr, bare_tests)}}}}};
}

TEST(HtmlLinkHealthReport, HighlightsTheCountsBehindAFailureAndSaysWhatIsNotAvailable) {
  // GTEST_SKIP returns from the test, so nothing below runs without a browser.
  if (qit::testing::find_chromium().empty()) GTEST_SKIP() << "Chromium is not installed";
  qit::testing::ScopedWorkDir work_dir{"qit_html_link_health"};
  qit::testing::LogCapture log;
  const auto page =
      qit::testing::render_in_chromium(qit::testing::write_html_report(summary()), {});
  // Matches raw markup, so class order, quotes and spacing all count.
  const auto has = [&](const std::string& text) {
    return page.dom.find(text) != std::string::npos;
  };

  EXPECT_EQ(page.attribute("data-report-state"), "ready");
  EXPECT_EQ(page.attribute("data-js-errors"), "");
  EXPECT_EQ(page.attribute("data-render-problems"), "");
  // One string compare fixes the order of the sections too, and the two records share one section.
  EXPECT_EQ(page.attribute("data-sections"),
            "module-grid test-summary tested-modules pcie-link-health");
  // Its column in the grid links to the module's first row.
  EXPECT_TRUE(has("<th>PCIe link health</th>"));
  // Colons and the dot of 0000:01:00.0 turn into hyphens in the anchor. Both href and id are
  // checked, so the link has a target.
  EXPECT_TRUE(has("href=\"#pcie-link-health--0000-01-00-0\""));
  EXPECT_TRUE(has("id=\"pcie-link-health--0000-01-00-0\""));
  // The port's 12 correctable errors and the dropped link are highlighted, the zeros are not.
  EXPECT_TRUE(has(" bad\">12</td>"));
  EXPECT_TRUE(has(" bad\">8.0 GT/s x4 → 2.5 GT/s x1</td>"));
  // This absence has meaning only because the same pattern was found with 12 above. If the
  // highlight's markup changes, change these checks together.
  EXPECT_FALSE(has(" bad\">0</td>"));
  // The class is exactly "nowrap", so an unchanged link is shown without the highlight.
  EXPECT_TRUE(has("<td class=\"nowrap\">8.0 GT/s x4 → 8.0 GT/s x4</td>"));
  // The module without counters: "not available", and no port above it.
  EXPECT_TRUE(has("<td>not available</td>"));
  // The "num" class sets this cell apart from the plain one matched before it, so neither check
  // can stand in for the other.
  EXPECT_TRUE(has("<td class=\"num\">not available</td>"));
  EXPECT_TRUE(has("<td class=\"num\">no port</td>"));
}

}  // namespace
