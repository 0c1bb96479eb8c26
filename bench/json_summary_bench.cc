// The over-current test rewrites the JSON summary from its barrier step while every module
// waits, so writing it must stay cheap next to a module's five-second sample.
// Goal: a summary of 16 modules with a record per test each is built and written in well under
// 10 ms of CPU time. The wall time adds one flush of the file to the disk, which the summary
// needs so that a host that crashes finds the previous or the new summary whole.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "app/logger.h"
#include "reports/json_summary.h"
#include "testers/pcie_configuration_tester.h"
#include "tests/support/test_keys.h"

namespace {

Result result_of(int modules) {
  Result result;
  result.generic_info.date_of_execution = "13-12-2026 14-00-00";
  for (int i = 0; i < modules; ++i) {
    const std::string location = "0000:" + std::to_string(10 + i) + ":00.0";
    result.generic_info.tested_modules.push_back({location, "Quarvel QV100", "QV" + location});
    for (int test = 0; test < 7; ++test) {
      auto record = std::make_shared<PcieConfigurationTestResults>();
      record->device_id = location;
      record->pass_fail = "Pass";
      record->test_type = SUMMARY_TEST_PCIE_CONFIG;
      record->detected_generation = 3;
      record->detected_lanes = 4;
      record->test_parameters = {"", 3, 4};
      result.tests.push_back(record);
      result.generic_info.tests_summary.push_back({location, "Pass", 12.5f, "PCIe Configuration"});
    }
  }
  return result;
}

void BM_CreateJsonSummary(benchmark::State& state) {
  if (!spdlog::get(qit::LOGGER_NAME)) {
    spdlog::register_logger(std::make_shared<spdlog::logger>(
        qit::LOGGER_NAME, std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("qit_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  const Result result = result_of(static_cast<int>(state.range(0)));
  for (auto _ : state) create_json_summary(result);

  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateJsonSummary)->Arg(2)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
