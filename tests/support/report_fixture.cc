/*
 * Builds made-up run summaries as JSON, in the layout of the tool's own summary, and writes one
 * out as an HTML report for tests. Small builders each make one module's record for one test, and
 * summary_with_every_kind collects them, test by test and module by module, into a list of tests
 * and a parallel list of summary lines, which document wraps with the run's general data. The
 * figures come from fixed formulas over the module index, so equal shapes give equal summaries.
 * The other public functions alter such a summary or render it.
 */
#include "tests/support/report_fixture.h"

#include <cmath>
#include <cstdio>

#include "reports/html_summary.h"
#include "reports/json_summary.h"
#include "testers/test_catalogue.h"
#include "tests/support/run_tool.h"

namespace qit::testing {
using nlohmann::json;

namespace {

// Ends in a slash because file names are appended to it directly. The records only quote these
// paths as text; no builder opens them.
const std::string kDataDir = "/var/quarvel_accelerator_integration_tool/";

// Counts modules from 0 but buses from 1, in hexadecimal: module 0 is at 0000:01:00.0, module 9 at
// 0000:0a:00.0.
std::string location(int module) {
  char text[32];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", module + 1);
  return text;
}

// Rounds to two decimals, halves away from zero, which keeps the figures in the JSON short: 30.0 /
// 7 becomes 4.29.
double rounded(double value) {
  return std::round(value * 100) / 100;
}

// The fields shared by the records of all tests. Builders add their own to the result, and
// summary_line later reads the device and the verdict back from it.
json record(const std::string& device, bool pass, const std::string& fail_description = "") {
  return {{"Device ID", device},
          {"Pass / Fail", pass ? "Pass" : "Fail"},
          {"Fail description", fail_description}};
}

json inference_difference(const std::string& device) {
  json r = record(device, true);
  r["Input"] = kDataDir + "inference_difference/QV100/input.bin";
  r["Network"] = kDataDir + "inference_difference/QV100/resnet_v1_50.qnf";
  r["Reference Output"] = kDataDir + "inference_difference/QV100/reference_output.bin";
  return r;
}

// The modules split a joint rate of 18 or 30 evenly, on either side of the threshold of 20: two
// modules show 9 each when failing and 15 each when passing. The failure text quotes the joint
// rate, so it holds for any number of modules.
json throughput(const std::string& device, int modules, bool short_of_threshold) {
  const double share = (short_of_threshold ? 18.0 : 30.0) / modules;
  json r = record(device, !short_of_threshold,
                  short_of_threshold ? "send rate is too low: 18.000000 < 20.000000 and recv rate "
                                       "is too low: 18.000000 < 20.000000"
                                     : "");
  r["Host -> Device"] = {{"network", "loopback128_128_512_2ch_downscale_x256_no_seq.qnf"},
                         {"recv", 0.07},
                         {"send", rounded(share)}};
  r["Device -> Host"] = {{"network", "loopback128_128_512_2ch_upscale_x256_no_seq.qnf"},
                         {"recv", rounded(share)},
                         {"send", 0.07}};
  r["Threshold"] = 20.0;
  return r;
}

json thermal_theta(const std::string& device, int module) {
  const double theta = 4.8 + 0.05 * module;
  const double ambient = 38.0 + 0.5 * module;
  json r = record(device, true);
  r["Estimated ambient temperature [C]"] = rounded(ambient);
  r["Estimated thermal resistance [C/W]"] = rounded(theta);
  r["Linear Regression params"] = {
      {"R_2", {0.99}}, {"ambient_temp", {rounded(ambient)}}, {"theta", {rounded(theta)}}};
  r["Test Parameters"] = nullptr;
  json powers = json::array(), tjs = json::array();
  for (const double power : {2.1, 3.9, 5.2, 6.6}) {
    powers.push_back(power);
    // Points on the line ambient + theta * power, with a ripple of at most 0.3 degrees so that
    // they don't lie exactly on the fit. Module 0 at 2.1 W: 38 + 4.8 * 2.1 + 0.26 gives 48.34.
    tjs.push_back(rounded(ambient + theta * power + 0.3 * std::sin(power)));
  }
  r["Thermal Stabilization Points"] = {{"Inference Duration [s]", {74, 81, 96, 103}},
                                       {"Measured Tj [C]", tjs},
                                       {"Measured power [W]", powers},
                                       {"Tested NN", {"27.qnf", "48.qnf", "67.qnf", "96.qnf"}}};
  json power = json::array(), enabled = json::array(), disabled = json::array();
  for (int p = 1; p <= 6; ++p) {
    power.push_back(p);
    // The highest ambient temperature is a die limit less the heating p * theta. For module 0 at 6
    // W that is 110 - 28.8 = 81.2 with throttling enabled and 91.2 with it disabled.
    enabled.push_back(rounded(110 - p * theta));
    disabled.push_back(rounded(120 - p * theta));
  }
  r["temperature data"] = {
      {"Max Ta can be reached before exceeding the temperature AMR - temperature throttling "
       "disabled",
       disabled},
      {"Max Ta can be reached before performance degradation - temperature throttling enabled",
       enabled},
      {"NN power [W]", power}};
  return r;
}

json pcie_configuration(const std::string& device, bool narrow) {
  json r = record(device, !narrow, narrow ? "Detected PCIe width is x2, expected x4" : "");
  r["Detected PCIe configuration"] = {{"#Lanes", {narrow ? 2 : 4}}, {"Generation", {3}}};
  r["Test Parameters"] = {{"expected pcie generation", {3}}, {"expected pcie lanes number", {4}}};
  return r;
}

// A warm-up curve that nears start + charge exponentially. Without prediction the samples lie 4 s
// apart and the duration is their span in whole minutes, rounded down: 60 samples give 4, fewer
// than 15 give 0. With prediction they lie 5 s apart and the duration is a fixed 60.
json stress(const std::string& device, int module, int samples, bool prediction) {
  const double start = 31.0 + module;
  const double charge = 38.0 - 0.5 * module;
  const double tau = 900.0;
  const double seconds_per_sample = prediction ? 5.0 : 4.0;
  json curve = json::array();
  for (int i = 0; i < samples; ++i) {
    const double t = i * seconds_per_sample;
    // At t = tau module 0 has covered 63 % of its charge, 31 + 24.02 = 55.02, give or take the
    // ripple of up to 0.25. The first sample is exactly start, since both terms are zero there.
    curve.push_back(rounded(start + charge * (1 - std::exp(-t / tau)) + 0.25 * std::sin(i * 0.7)));
  }
  json r = record(device, true);
  const std::string network = kDataDir + "thermal/QV100/57.qnf";
  r["Test Parameters"] = {{"duration", prediction ? 60 : samples * 4 / 60},
                          {"expected_fps", 0},
                          {"tested_qnf", network},
                          {"tinf_prediction_run", prediction}};
  r["average temperature measurements"] = curve;
  r["fps"] = 0.0;
  // A run without prediction keeps the same four keys with zeros and an empty message, so the
  // record's structure doesn't depend on the mode.
  json tinf = {{"expected_temperature_inf", 0.0},
               {"optimal_temperature_charge", 0.0},
               {"optimal_time_constant", 0.0},
               {"output_msg", ""}};
  if (prediction) {
    const double predicted = start + charge + 7;
    char sentence[512];
    // The sentence repeats the numbers stored beside it, so both must come from the same
    // variables. For module 0 it reads 76.000000, 38.000000 and 900.000000.
    std::snprintf(sentence, sizeof sentence,
                  "In regard to the thermal model such that 'Tj - T0 = Tcharge * (1 - exp(-t/ "
                  "Tau))' , estimated Tj when running %s for t \u2192 inf is %f, Tcharge = %f[C] "
                  "Tau = %f[s]",
                  network.c_str(), predicted, charge, tau);
    tinf = {{"expected_temperature_inf", predicted},
            {"optimal_temperature_charge", charge},
            {"optimal_time_constant", tau},
            {"output_msg", sentence}};
  }
  r["tinf parameters results"] = tinf;
  return r;
}

json performance(const std::string& device) {
  json results = json::array();
  const struct {
    const char* network;
    int reference;
  } kNetworks[] = {{"resnet_v1_50.qnf", 1340}, {"yolov5m.qnf", 254}, {"heavy_load.qnf", 96}};
  for (const auto& network : kNetworks) {
    for (const char* mode : {"hw_only", "streaming"}) {
      const bool streaming = std::string(mode) == "streaming";
      // Streaming loses a twentieth of the reference in integer division, hw_only a flat 3 frames:
      // 1340 gives 1273 and 1337, 96 gives 92 and 93.
      const int measured = network.reference - (streaming ? network.reference / 20 : 3);
      results.push_back({{"Infer Mode", mode},
                         {"Measured FPS", measured},
                         {"Reference0 FPS", network.reference},
                         {"Status", "passed"},
                         {"Tested NN", network.network}});
    }
  }
  json r = record(device, true);
  r["Detected PCIe configuration"] = {{"#Lanes", 4}, {"Generation", 3}};
  r["Results"] = results;
  return r;
}

// Temperature and power follow from the current alone. An over-current event still counts as a
// pass for the network; only "Crash" and "unknown" don't.
json over_current_step(const std::string& network, double current, const std::string& event) {
  return {{"Exit Event", event},
          {"Pass NN", event != "Crash" && event != "unknown"},
          {"Tested NN", network},
          {"measured Tj [C]", rounded(52 + 6 * current)},
          {"measured current [A]", rounded(current)},
          {"measured power [W]", rounded(3.3 * current)}};
}

json over_current(const std::string& device, bool event_in_fourth) {
  const char* kLadder[] = {"67.qnf", "77.qnf", "96.qnf", "108.qnf", "118.qnf", "128.qnf"};
  json r = record(device, true);
  json steps = json::array();
  for (int i = 0; i < 6; ++i) {
    const bool event = event_in_fourth && i == 3;
    steps.push_back(
        over_current_step(kLadder[i], 0.9 + 0.35 * i, event ? "Over Current" : "Success"));
    // The ladder ends at the step that met the event, so such a record holds four steps, the last
    // being 108.qnf at 1.95 A, instead of six. The record itself passes either way.
    if (event) break;
  }
  r["Error description"] = event_in_fourth ? "Test completed as Over Current event occured" : "";
  r["Results"] = steps;
  return r;
}

// Reads the record through a const reference, where operator[] can't insert a missing key, so both
// fields must already be there, as record() ensures.
json summary_line(const json& record, const std::string& test_name, double duration) {
  return {{"PCIe location", record["Device ID"]},
          {"Pass / Fail", record["Pass / Fail"]},
          {"Test duration [s]", duration},
          {"Test name", test_name}};
}

json document(int modules, const json& tests, const json& lines) {
  json tested = json::array();
  for (int m = 0; m < modules; ++m) {
    tested.push_back({{"PCIe location", location(m)},
                      {"Product name", "QV100 M.2 accelerator module"},
                      {"Serial number", "QV1A2" + std::to_string(4400 + m)}});
  }
  return {{"Integration Tool",
           {{"Generic info",
             {{"Date of execution", "13-12-2026 16-47-49"},
              {"Tested modules", tested},
              {"Tests summary", lines},
              {"User configuration comment", "Rack 4, slot B: two modules behind the PCIe switch"},
              {"Version tool", "1.19.0"},
              {"continue_to_next_test_upon_failure", true}}},
            {"Tests", tests}}}};
}

}  // namespace

// With failures, the throughput test fails on every module but the PCIe configuration only on the
// second, so that failure needs at least two modules. Over-current events appear on modules with
// an odd index.
json summary_with_every_kind(const ReportShape& shape) {
  json tests = json::array();
  json lines = json::array();
  // Records and summary lines under the names the tool gives them.
  const auto add = [&](TestKind kind, json r, double duration) {
    const TestRow& row = test_row(kind);
    // The line has to be made before the record is moved into tests. Pushing to both lists here
    // keeps them the same length and order, which interim_over_current_summary relies on.
    lines.push_back(summary_line(r, row.display_name, duration));
    tests.push_back({{row.json_key, std::move(r)}});
  };
  const int n = shape.modules;
  // The run's order of the tests.
  for (int m = 0; m < n; ++m) {
    add(TestKind::inference_difference, inference_difference(location(m)), 1.5 * (m + 1));
  }
  for (int m = 0; m < n; ++m) {
    add(TestKind::pcie_throughput, throughput(location(m), n, shape.with_failures), 8.1);
  }
  for (int m = 0; m < n; ++m) {
    add(TestKind::thermal_theta, thermal_theta(location(m), m), 412.57);
  }
  for (int m = 0; m < n; ++m) {
    add(TestKind::pcie_configuration,
        pcie_configuration(location(m), shape.with_failures && m == 1), 0.01);
  }
  for (int m = 0; m < n; ++m) {
    // Only the first module predicts, and only up to 720 samples: at 5 s each they fill the 60
    // minutes the record states.
    add(TestKind::thermal_stress,
        stress(location(m), m, shape.stress_samples, m == 0 && shape.stress_samples <= 720),
        shape.stress_samples * 4.0);
  }
  for (int m = 0; m < n; ++m) {
    add(TestKind::performance, performance(location(m)), 361.2);
  }
  for (int m = 0; m < n; ++m) {
    add(TestKind::overcurrent, over_current(location(m), m % 2 == 1), 660.4);
  }
  return document(n, tests, lines);
}

// Takes a passing summary and replaces the over-current record of each module with a crash
// placeholder naming `network`, at zero current. The other tests stay as they were.
json interim_over_current_summary(const std::string& network, int modules) {
  ReportShape shape;
  shape.modules = modules;
  shape.stress_samples = 60;
  shape.with_failures = false;
  json summary = summary_with_every_kind(shape);
  json& tests = summary["Integration Tool"]["Tests"];
  json& lines = summary["Integration Tool"]["Generic info"]["Tests summary"];
  for (std::size_t i = 0; i < tests.size(); ++i) {
    // Checked first because operator[] on a mutable object would add the key with a null value to
    // the other tests' entries.
    if (!tests[i].contains("Over Current Test")) continue;
    json placeholder =
        record(tests[i]["Over Current Test"]["Device ID"], false, "Platform crashed");
    placeholder["Error description"] = "Platform crashed";
    placeholder["Results"] = {over_current_step(network, 0, "Crash")};
    tests[i]["Over Current Test"] = placeholder;
    // The summary line holds its own copy of the verdict, so it must be changed too; the same
    // index finds it.
    lines[i]["Pass / Fail"] = "Fail";
  }
  return summary;
}

// Recurses through arrays and objects on a copy. Keys, numbers, booleans and nulls stay: {"a":
// "x", "b": [1, "y"]} with "!" becomes {"a": "x!", "b": [1, "y!"]}. Verdicts and locations are
// strings as well, so they change too.
json with_suffix_on_every_string(const json& summary, const std::string& suffix) {
  if (summary.is_string()) return summary.get<std::string>() + suffix;
  if (!summary.is_structured()) return summary;
  json changed = summary;
  for (auto& value : changed) value = with_suffix_on_every_string(value, suffix);
  return changed;
}

// The summary isn't passed to create_html_summary, so the JSON file has to be written first. dump
// throws on strings that aren't valid UTF-8, in which case neither step happens.
std::string write_html_report(const json& summary) {
  e2e::write_file(json_summary, summary.dump(2) + "\n");
  create_html_summary(false, QIT_BUILT_TEMPLATE);
  return html_summary;
}

}  // namespace qit::testing
