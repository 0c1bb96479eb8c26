#pragma once

#include <string>

#include <nlohmann/json.hpp>

// JSON summaries made by hand in the tool's format, for tests and benchmarks of the HTML report.
namespace qit::testing {

struct ReportShape {
  int modules = 2;
  /// Temperature samples of each thermal stress curve (about 5 s apart).
  int stress_samples = 720;
  /// Make the second module fail its PCIe configuration and the throughput totals fall short.
  bool with_failures = true;
};

/// A summary holding one record of every test kind per module, in the run's order.
nlohmann::json summary_with_every_kind(const ReportShape& shape = {});

/// The interim summary the over-current test leaves while network `network` runs on each of
/// `modules` modules.
nlohmann::json interim_over_current_summary(const std::string& network, int modules = 2);

/// `summary` with `suffix` appended to every string in it, keys left alone.
nlohmann::json with_suffix_on_every_string(const nlohmann::json& summary,
                                           const std::string& suffix);

/// Writes `summary` as "summary.json" in the working directory and renders it into
/// "summary.html" with the built template; returns the path of "summary.html".
std::string write_html_report(const nlohmann::json& summary);

}  // namespace qit::testing
