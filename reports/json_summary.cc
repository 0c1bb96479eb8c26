/*
 * Turns a Result into one JSON document and hands its text to the summary writer.
 * create_json_summary builds the document through result_document, which writes the general part
 * and passes the records one by one to test_record_element. There the record's test type finds a
 * catalogue row, and the row's kind picks the function that casts the record to its concrete class
 * and adds its own fields to the common ones. Many measured numbers pass through format on the
 * way, while others keep their raw value. nlohmann::json keeps object keys sorted, so the order of
 * assignments does not shape the file.
 */
#include "reports/json_summary.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "reports/atomic_file.h"
#include "reports/summary_gate.h"
#include "testers/infer_diff_tester.h"
#include "testers/over_current_tester.h"
#include "testers/pcie_configuration_tester.h"
#include "testers/pcie_link_health_tester.h"
#include "testers/pcie_throughput_tester.h"
#include "testers/performance_tester.h"
#include "testers/stress_tester.h"
#include "testers/test_catalogue.h"
#include "testers/thermal_tester.h"

using json = nlohmann::json;

namespace {

// Rounds a hundredfold value half away from zero through a 32-bit integer. A value whose
// hundredfold does not fit (or is not a number) keeps its unrounded form.
double round_hundredfold(double value, double hundredfold) {
  // Half a unit is added away from zero and the fraction is then cut off: 1.006 gives 100.6, then
  // 101.1, then 101, and -1.006 gives -101.
  const double truncated = std::trunc(hundredfold >= 0 ? hundredfold + 0.5 : hundredfold - 0.5);
  // The test is written as a negated "inside the range" because every comparison with NaN is
  // false, so NaN also takes the early return. It must come before the cast, which is undefined
  // for a value that int32 cannot hold. The largest value that still gets rounded is about
  // 21474836.47.
  if (!(truncated >= std::numeric_limits<std::int32_t>::min() &&
        truncated <= std::numeric_limits<std::int32_t>::max())) {
    return value;
  }
  // The integer step also drops the sign of a negative zero: -0.004 truncates to -0.0, becomes the
  // integer 0 and is written as 0.0. Dividing by 100.0 gives the double nearest to the two-decimal
  // number, so 4568 prints as 45.68.
  return static_cast<std::int32_t>(truncated) / 100.0;
}

json one_element(unsigned value) {
  // json::array makes the one-element array explicit, since a braced list with a single value can
  // also be read as a copy of that value.
  return json::array({value});
}

json tested_module_object(const TestedModule& module) {
  return {{"PCIe location", module.pcie_location},
          {"Product name", module.product_name},
          {"Serial number", module.serial_number}};
}

json test_summary_object(const TestSummary& summary) {
  return {{"PCIe location", summary.pcie_location},
          {"Pass / Fail", summary.pass_fail},
          {"Test duration [s]", format(summary.test_duration)},
          {"Test name", summary.test_name}};
}

json generic_info_object(const GenericInfo& info) {
  // Starting from json::array() matters for an empty list: a default json value would stay null
  // when nothing is pushed, while this one is written as []. The other lists in the document start
  // the same way.
  json modules = json::array();
  for (const auto& module : info.tested_modules) modules.push_back(tested_module_object(module));
  json summaries = json::array();
  for (const auto& summary : info.tests_summary) summaries.push_back(test_summary_object(summary));
  return {{"Date of execution", info.date_of_execution},
          {"Tested modules", std::move(modules)},
          {"Tests summary", std::move(summaries)},
          {"User configuration comment", info.user_configuration_comment},
          {"Version tool", info.version_tool},
          {"continue_to_next_test_upon_failure", info.continue_to_next_test_upon_failure}};
}

// The keys every record object starts with; `test_type` only chooses the form.
json common_record_object(const TestDetails& record) {
  // The callers add their own keys to this object afterwards, so a key repeated there would
  // overwrite the common one.
  return {{"Device ID", record.device_id},
          {"Fail description", record.fail_description},
          {"Pass / Fail", record.pass_fail}};
}

json pcie_configuration_object(const TestDetails& details) {
  // The cast is to a reference, so a record of another class raises std::bad_cast instead of
  // giving a null pointer. The other record functions begin with the same check, and the exception
  // leaves create_json_summary before anything is written.
  const auto& record = dynamic_cast<const PcieConfigurationTestResults&>(details);
  json object = common_record_object(record);
  object["Detected PCIe configuration"] = {{"#Lanes", one_element(record.detected_lanes)},
                                           {"Generation", one_element(record.detected_generation)}};
  object["Test Parameters"] = {
      {"expected pcie generation", one_element(record.test_parameters.expected_pcie_generation)},
      {"expected pcie lanes number",
       one_element(record.test_parameters.expected_pcie_lanes_number)}};
  return object;
}

// The configuration file's unit of the duration: whole minutes.
json stress_parameters_object(const StressTestParameters& parameters) {
  // The record holds seconds: 86400 is written as 1440 and 3600 as 60.
  return {{"duration", parameters.duration / 60},
          {"expected_fps", parameters.expected_fps},
          {"tested_qnf", parameters.tested_qnf},
          {"tinf_prediction_run", parameters.tinf_prediction_run}};
}

json stress_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const StressTestResult&>(details);
  json object = common_record_object(record);
  object["Test Parameters"] = stress_parameters_object(record.test_parameters);
  object["average temperature measurements"] = format(record.average_temperature_measurements);
  object["fps"] = format(record.fps);
  // These fit values skip format and keep their full precision, so 0.3f shows as
  // 0.30000001192092896, unlike the temperatures and the rate above.
  object["tinf parameters results"] = {
      {"expected_temperature_inf", record.expected_temperature_inf},
      {"optimal_temperature_charge", record.optimal_temperature_charge},
      {"optimal_time_constant", record.optimal_time_constant},
      {"output_msg", record.output_msg}};
  return object;
}

json infer_diff_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const InferDiffTestResults&>(details);
  json object = common_record_object(record);
  object["Input"] = record.input;
  object["Network"] = record.network;
  object["Reference Output"] = record.reference_output;
  return object;
}

json network_throughput_object(const NetworkThroughputResult& run) {
  return {{"network", run.network}, {"recv", format(run.recv)}, {"send", format(run.send)}};
}

json pcie_throughput_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const PcieThroughputTestResults&>(details);
  json object = common_record_object(record);
  object["Device -> Host"] = network_throughput_object(record.device_to_host);
  object["Host -> Device"] = network_throughput_object(record.host_to_device);
  // The threshold is widened but not rounded, so the file shows the exact limit that the record
  // holds, while the rates beside it have two decimals.
  object["Threshold"] = static_cast<double>(record.threshold);
  return object;
}

json performance_network_object(const PerformanceTestNetworkResult& run) {
  return {{"Infer Mode", qit::InferMode::ToString(run.infer_mode)},
          {"Measured FPS", run.measured_fps},
          {"Reference0 FPS", run.reference_fps},
          {"Status", run.status ? "passed" : "failed"},
          {"Tested NN", run.tested_nn}};
}

json performance_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const PerformanceTestResult&>(details);
  json object = common_record_object(record);
  // Lanes and generation are bare numbers here, whereas the PCIe configuration record wraps the
  // same two keys in one-element arrays. A reader of the file has to handle both forms.
  object["Detected PCIe configuration"] = {{"#Lanes", record.detected_lanes},
                                           {"Generation", record.detected_generation}};
  json runs = json::array();
  for (const auto& run : record.networks) runs.push_back(performance_network_object(run));
  object["Results"] = std::move(runs);
  return object;
}

json one_number(double value) {
  return json::array({value});
}

json linear_regression_object(const LinearRegressionResult& fit) {
  // Each fit value sits in an array of its own. Rounding can hide a small misfit: an R_2 of
  // 0.99991 is written as 1.0.
  return {{"R_2", one_number(format(fit.R_2))},
          {"ambient_temp", one_number(format(fit.ambient_temp))},
          {"theta", one_number(format(fit.theta))}};
}

json thermal_theta_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const ThermalTestResults&>(details);
  json object = common_record_object(record);
  object["Estimated ambient temperature [C]"] = format(record.estimated_ambient_temperature);
  object["Estimated thermal resistance [C/W]"] = format(record.estimated_thermal_resistance);
  object["Linear Regression params"] = linear_regression_object(record.linear_regression_params);
  // The key is kept with a null value even when the record's test_parameters are filled in.
  object["Test Parameters"] = nullptr;
  // These four lists are parallel: the same index in each belongs to one stabilization point, so
  // they must keep their order and length. Only the temperatures and powers are rounded.
  object["Thermal Stabilization Points"] = {{"Inference Duration [s]", record.inference_durations},
                                            {"Measured Tj [C]", format(record.tj_points)},
                                            {"Measured power [W]", format(record.power_points)},
                                            {"Tested NN", record.tested_networks}};
  const auto& tables = record.temperature_data;
  // The powers are converted one by one to unsigned, so they enter the document as whole numbers.
  std::vector<unsigned> powers(tables.nn_power.begin(), tables.nn_power.end());
  object["temperature data"] = {
      {"Max Ta can be reached before exceeding the temperature AMR - temperature throttling "
       "disabled",
       format(tables.max_ta_throttling_disabled)},
      {"Max Ta can be reached before performance degradation - temperature throttling enabled",
       format(tables.max_ta_throttling_enabled)},
      {"NN power [W]", powers}};
  return object;
}

json network_over_current_object(const NetworkOverCurrentResult& network) {
  return {{"Exit Event", network.exit_event},
          {"Pass NN", network.pass_nn},
          {"Tested NN", network.tested_nn},
          {"measured Tj [C]", format(network.measured_tj)},
          {"measured current [A]", format(network.measured_current)},
          {"measured power [W]", format(network.measured_power)}};
}

json over_current_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const OverCurrentTestResult&>(details);
  json object = common_record_object(record);
  object["Error description"] = record.error_description;
  json networks = json::array();
  for (const auto& network : record.network_results) {
    networks.push_back(network_over_current_object(network));
  }
  object["Results"] = std::move(networks);
  return object;
}

json optional_count(const std::optional<std::uint64_t>& count) {
  // Both branches are made json explicitly because the conditional operator needs one common type.
  // A count of zero is written as 0 and stays distinct from a missing one.
  return count ? json(*count) : json(nullptr);
}

// Null counts are totals the kernel did not publish.
json aer_delta_object(const AerDelta& delta) {
  return {{"correctable", optional_count(delta.correctable)},
          {"fatal", optional_count(delta.fatal)},
          {"non-fatal", optional_count(delta.nonfatal)}};
}

json link_state_object(const qit::LinkState& link) {
  // Speed and width are tested separately, so one can be null while the other has a value.
  return {{"speed", link.speed_text ? json(*link.speed_text) : json(nullptr)},
          {"width", link.width ? json(*link.width) : json(nullptr)}};
}

json link_health_object(const TestDetails& details) {
  const auto& record = dynamic_cast<const LinkHealthTestResult&>(details);
  json object = common_record_object(record);
  object["Error counters"] = record.counters;
  object["Port"] = record.port ? json(*record.port) : json(nullptr);
  object["Test Parameters"] = {
      {"max_correctable_per_minute", record.test_parameters.max_correctable_per_minute}};
  json tests = json::array();
  for (const auto& run : record.tests) {
    // Null appears at two levels for the port: the whole "Port errors" value is null when the run
    // has no port data, and single counts inside it can be null when it has.
    tests.push_back({{"Test name", run.test_name},
                     {"Minutes of load", format(run.minutes)},
                     {"Module errors", aer_delta_object(run.module)},
                     {"Port errors", run.port ? aer_delta_object(*run.port) : json(nullptr)},
                     {"Link before", link_state_object(run.before)},
                     {"Link after", link_state_object(run.after)}});
  }
  object["Tests"] = std::move(tests);
  return object;
}

// The writer of the records of `kind`.
json (*record_writer(TestKind kind))(const TestDetails&) {
  // Each function returned here casts to the record class of its kind, so a case and that cast
  // must be changed together. The compiler cannot see a mismatch, which only shows as
  // std::bad_cast at run time. Leaving out a default label lets compilers warn when a new TestKind
  // has no case.
  switch (kind) {
    case TestKind::thermal_theta:
      return thermal_theta_object;
    case TestKind::inference_difference:
      return infer_diff_object;
    case TestKind::pcie_throughput:
      return pcie_throughput_object;
    case TestKind::pcie_configuration:
      return pcie_configuration_object;
    case TestKind::performance:
      return performance_object;
    case TestKind::thermal_stress:
      return stress_object;
    case TestKind::overcurrent:
      return over_current_object;
    case TestKind::pcie_link_health:
      return link_health_object;
  }
  return nullptr;
}

// A record is written under its test's summary key; a record of no known test as null.
json test_record_element(const std::shared_ptr<TestDetails>& record) {
  // An empty pointer must be caught before test_type is read. The null element still takes its
  // place in the array, so the later records keep their positions.
  if (!record) return nullptr;
  const TestRow* row = row_of_record(record->test_type);
  if (row == nullptr) return nullptr;
  // The double braces make an object with a single key. That key comes from the catalogue row, not
  // from the record: the type "inference_difference_test" is written under "Inference Difference
  // test".
  return {{row->json_key, record_writer(row->kind)(*record)}};
}

json result_document(const Result& result) {
  json tests = json::array();
  for (const auto& record : result.tests) tests.push_back(test_record_element(record));
  return {
      {"Integration Tool",
       {{"Generic info", generic_info_object(result.generic_info)}, {"Tests", std::move(tests)}}}};
}

}  // namespace

double format(double value) {
  // The product is formed in double precision, unlike in the float overload, so the type of the
  // argument can decide how a value close to a half rounds.
  return round_hundredfold(value, value * 100);
}

// The hundredfold of a 32-bit float is formed in single precision, so that 45.675f, held as
// 45.67499923..., becomes 4567.5 and rounds up.
double format(float value) {
  // In double precision the product would be about 4567.49992, which rounds down to 45.67. A value
  // too large to round is returned widened to double.
  return round_hundredfold(value, value * 100.0f);
}

std::vector<double> format(const std::vector<float>& values) {
  std::vector<double> rounded;
  rounded.reserve(values.size());
  for (float value : values) rounded.push_back(format(value));
  return rounded;
}

void create_json_summary(const Result& result) {
  qit::get_logger()->trace("creating JSON summary");
  // The document is complete before the file is touched, so a record that raises an error here
  // leaves an earlier summary as it was.
  const json document = result_document(result);
  // A module's text that is not UTF-8 shows as U+FFFD rather than costing the whole report.
  if (!qit::write_summary(json_summary,
                          document.dump(2, ' ', false, json::error_handler_t::replace) + '\n')) {
    // A false result is only traced and the caller is not told. Failures to write arrive as
    // exceptions instead.
    qit::get_logger()->trace("JSON summary not written: the run is ending");
  }
}
