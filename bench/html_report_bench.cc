// The HTML report of a big run must open quickly: 16 modules, each with a 24-hour thermal stress
// curve of 21,600 samples and a record of every other test.
// Goal: on a quiet machine, in under 1 second the page has read its data, built every section
// and drawn the charts of its first screen (the others follow right after, in short slices).
//
// The time is the page's own, from navigation to that point ("data-render-ms"): headless
// Chromium opens the report with its clock in real time. Start-up of the browser is not counted.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "app/logger.h"
#include "tests/support/chromium.h"
#include "tests/support/report_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_OpenHtmlReport(benchmark::State& state) {
  if (qit::testing::find_chromium().empty()) {
    state.SkipWithError("Chromium is not installed");
    return;
  }
  if (!spdlog::get(qit::LOGGER_NAME)) {
    spdlog::register_logger(std::make_shared<spdlog::logger>(
        qit::LOGGER_NAME, std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
  const qit::testing::ScopedWorkDir work_dir("qit_bench_html");
  qit::testing::ReportShape shape;
  shape.modules = static_cast<int>(state.range(0));
  shape.stress_samples = static_cast<int>(state.range(1));
  const std::string page =
      qit::testing::write_html_report(qit::testing::summary_with_every_kind(shape));
  qit::testing::ChromiumOptions options;
  options.virtual_time_budget_ms = 0;  // the page's clock in real time

  double total_ms = 0;
  for (auto _ : state) {
    const auto rendered = qit::testing::render_in_chromium(page, options);
    if (rendered.attribute("data-report-state") != "ready" ||
        !rendered.attribute("data-js-errors").empty()) {
      state.SkipWithError("the page did not render");
      return;
    }
    const double ms = std::stod(rendered.attribute("data-render-ms"));
    total_ms += ms;
    state.SetIterationTime(ms / 1000);
  }
  state.counters["page_ms"] =
      benchmark::Counter(total_ms / static_cast<double>(state.iterations()));
  state.counters["page_bytes"] = static_cast<double>(std::filesystem::file_size(page));
}
BENCHMARK(BM_OpenHtmlReport)
    ->Args({2, 720})
    ->Args({16, 21600})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
