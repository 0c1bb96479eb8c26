// The installed tool's whole battery with one faulty module beside a healthy one, for every
// fault the simulated platform can inject, and the tool interrupted or killed at a random moment
// of each long test. Every run is checked for its exit status, its records, the healthy module's
// records, the simulated inference tools left running, the modules' throttling and the summary
// it leaves. Each suite prints its matrix and keeps it in
// build/<preset>/test_artefacts/fault_matrix/.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/background_run.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fast enough for a matrix of whole batteries, slow enough for the throughput test's timing
// while the rest of the suite runs beside it.
constexpr double kTimeScale = 100;
// Runs at once: a run mostly waits for virtual time, so three share two cores easily.
constexpr int kParallelRuns = 3;
constexpr auto kRunBound = 150s;

const std::string kFaulty = "0000:01:00.0";
const std::string kHealthy = "0000:02:00.0";

struct BatteryTest {
  BatteryTest(TestKind kind, std::string matrix_column, std::chrono::milliseconds run_length)
      : key(test_row(kind).key),
        record(test_row(kind).json_key),
        column(std::move(matrix_column)),
        started(test_row(kind).display_name + " started"),
        length(run_length) {}

  std::string key;
  std::string record;                // the record's name in the summary
  std::string column;                // the matrix's column
  std::string started;               // the log line that says it started
  std::chrono::milliseconds length;  // about how long it runs here, in real time
};

// In run order.
const std::vector<BatteryTest> kBattery = {
    {TestKind::inference_difference, "infer diff", 20ms},
    {TestKind::pcie_throughput, "throughput", 150ms},
    {TestKind::thermal_theta, "theta", 4000ms},
    {TestKind::pcie_configuration, "pcie config", 1ms},
    {TestKind::thermal_stress, "stress", 600ms},
    {TestKind::performance, "performance", 2500ms},
    {TestKind::overcurrent, "over-current", 6500ms},
};

const BatteryTest& battery_test(const std::string& key) {
  return *std::find_if(kBattery.begin(), kBattery.end(),
                       [&](const BatteryTest& test) { return test.key == key; });
}

// Every test; the stress run is one minute of the long-term flow.
json battery_config() {
  std::vector<std::string> keys;
  for (const auto& test : kBattery) keys.push_back(test.key);
  json config = qit::e2e::config_selecting(keys);
  config["general_configuration"]["continue_to_next_test_upon_failure"] = true;
  config["thermal_stress_test_parameters"] =
      json::array({{{"selected_pcie_id", {"all"}},
                    {"parameters", {{"tinf_prediction_run", false}, {"duration", 1}}}}});
  return config;
}

// Two modules whose dies settle within seconds (tau 8 s), so that the thermal tests' waits for
// a steady temperature are short; `faulty` is merged into the first module's description and
// `host` into the platform's.
json platform(const json& faulty, const json& host) {
  json first = {{"location", kFaulty}, {"tau_s", 8}};
  first.update(faulty);
  json description = {{"devices", {first, {{"location", kHealthy}, {"tau_s", 8}}}}};
  description.update(host);
  return description;
}

// What a run left behind.
struct RunReport {
  double time_scale = 0;
  std::optional<int> status;  // nothing when it hung
  std::string out;
  std::string log;
  std::optional<json> summary;  // when summary.json exists
  std::string summary_error;    // when it exists but is no valid JSON
  std::string html;
  std::size_t report_dirs = 0;
  std::vector<pid_t> processes_left;
  std::chrono::milliseconds processes_gone_after{0};
  std::vector<std::string> modules_loaded;
  std::vector<std::string> throttling_off;
};

// Runs the battery in a fresh folder; `act` may act on the running tool.
RunReport run_battery(const json& platform_description,
                      const std::function<void(qit::e2e::BackgroundRun&)>& act,
                      std::chrono::milliseconds processes_bound, double time_scale) {
  const qit::e2e::TempDir root("qit_fault_matrix");
  fs::create_directories(root.path() / "run");
  qit::e2e::write_file(root.path() / "run" / "input.json", battery_config().dump(2));
  qit::e2e::write_file(root.path() / "platform.json", platform_description.dump(2));

  RunReport report;
  report.time_scale = time_scale;
  {
    qit::e2e::BackgroundRun run(root.path(), (root.path() / "platform.json").string(),
                                {"input.json"}, time_scale);
    if (act) act(run);
    // A slower clock than a quarter of the usual one makes the battery longer in real time.
    report.status = run.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        kRunBound * std::max(1.0, kTimeScale / 4 / time_scale)));
    const auto ended = std::chrono::steady_clock::now();
    report.out = run.out() + run.err();
    report.processes_left = qit::e2e::wait_for_session_to_empty(run.session(), processes_bound);
    report.processes_gone_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ended);
    for (const auto& location : {kFaulty, kHealthy}) {
      const json state = qit::e2e::module_state(run.session(), location);
      if (qit::e2e::module_loaded(state)) report.modules_loaded.push_back(location);
      if (!state.at("throttling").get<bool>()) report.throttling_off.push_back(location);
    }
  }
  const fs::path dir = root.path() / "run";
  if (fs::exists(dir / qit::e2e::kLogFile))
    report.log = qit::e2e::read_file(dir / qit::e2e::kLogFile);
  if (fs::exists(dir / "summary.json")) {
    try {
      report.summary = qit::e2e::read_summary(dir);
    } catch (const std::exception& error) {
      report.summary_error = error.what();
    }
  }
  if (fs::exists(dir / "summary.html")) report.html = qit::e2e::read_file(dir / "summary.html");
  report.report_dirs = qit::e2e::report_dirs(dir).size();
  return report;
}

// The throughput test reads its CSV four virtual seconds after it started the simulated tool:
// 40 ms of real time here. A machine loaded far beyond the suite's own load can start the tool
// later than that, and the test then ends the run with "Can't open file" for that CSV; or it
// starts the two modules' tools so far apart (tens of real milliseconds, seconds of virtual
// time) that their 3-second runs did not load the host together, and the test says so. Such a
// run is repeated at a quarter of the time scale, and its row says so; a CSV that is
// missing for any other reason is missing at that scale too. A machine loaded beyond that (a
// build beside the suite) may start them late again: the run is then repeated at a sixteenth.
bool throughput_started_late(const RunReport& report) {
  if (!report.summary) return false;
  for (const auto& record : qit::e2e::records_of(*report.summary, "PCIe throughput test")) {
    const std::string text = record.value("Fail description", "");
    if (text.rfind("Can't open file: ", 0) == 0) return true;
    if (text.find(" did not overlap: ") != std::string::npos) return true;
  }
  return false;
}

RunReport run_battery_again_if_late(const json& platform_description,
                                    const std::function<void(qit::e2e::BackgroundRun&)>& act,
                                    std::chrono::milliseconds processes_bound,
                                    bool csv_missing_expected = false) {
  RunReport report = run_battery(platform_description, act, processes_bound, kTimeScale);
  for (const double slower : {kTimeScale / 4, kTimeScale / 16}) {
    if (csv_missing_expected || !throughput_started_late(report)) break;
    report = run_battery(platform_description, act, processes_bound, slower);
  }
  return report;
}

// The row's name, with the time scale when it is not the usual one.
std::string row_name(const std::string& name, const RunReport& report) {
  if (report.time_scale == kTimeScale) return name;
  std::ostringstream text;
  text << name << " (again at " << report.time_scale << ": the tool started late)";
  return text.str();
}

// Runs `count` jobs, a few at a time.
void run_all(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < kParallelRuns; ++i) {
    workers.emplace_back([&] {
      while (true) {
        std::size_t index = 0;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (next == count) return;
          index = next++;
        }
        job(index);
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

// "P", "F" or "-" (no record) for each module, per test, from a summary.
std::string outcome(const std::optional<json>& summary, const BatteryTest& test,
                    const std::string& location) {
  if (!summary) return "-";
  std::string result = "-";
  for (const auto& element : (*summary)["Integration Tool"]["Tests"]) {
    if (!element.contains(test.record)) continue;
    const auto& record = element[test.record];
    if (record.value("Device ID", "") != location) continue;
    if (record.value("Pass / Fail", "") == "Fail") return "F";
    result = "P";
  }
  return result;
}

// The failed records of a summary, one line each, to show why a cell differs.
std::string failures(const std::optional<json>& summary) {
  if (!summary) return "no summary";
  std::string text;
  for (const auto& element : (*summary)["Integration Tool"]["Tests"]) {
    for (const auto& [test, record] : element.items()) {
      if (record.value("Pass / Fail", "") != "Fail") continue;
      text += test + " / " + record.value("Device ID", "?") + ": " +
              record.value("Fail description", "") + "\n";
    }
  }
  return text;
}

// The matrix as text: a header, a rule and the rows, each column as wide as its widest cell.
std::string table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) {
    widths[c] = header[c].size();
    for (const auto& row : rows) widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = "|";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += " " + cells[c] + std::string(widths[c] - cells[c].size(), ' ') + " |";
    }
    return text + "\n";
  };
  std::string text = line(header) + "|";
  for (const auto width : widths) text += std::string(width + 2, '-') + "|";
  text += "\n";
  for (const auto& row : rows) text += line(row);
  return text;
}

// Prints the matrix and keeps it among the test artefacts.
void publish(const std::string& name, const std::string& title, const std::string& text) {
  std::cout << "\n" << title << "\n\n" << text << std::flush;
  const fs::path dir = fs::path(QIT_TEST_ARTEFACT_DIR) / "fault_matrix";
  fs::create_directories(dir);
  std::ofstream(dir / (name + ".md")) << "# " << title << "\n\n" << text;
}

// What every run must leave, however it ended: no simulated inference tool, no loaded module,
// every module protected (unless the tool was killed), and a summary that parses.
std::vector<std::string> problems_after(const RunReport& report, bool throttling_must_be_on) {
  std::vector<std::string> problems;
  if (!report.status) problems.push_back("the run still ran after its bound: it hangs");
  if (!report.processes_left.empty()) {
    problems.push_back(std::to_string(report.processes_left.size()) +
                       " process(es) of the session still run");
  }
  for (const auto& location : report.modules_loaded) {
    problems.push_back(location + " is still loaded");
  }
  if (throttling_must_be_on) {
    for (const auto& location : report.throttling_off) {
      problems.push_back(location + " is left with its throttling off");
    }
  }
  if (!report.summary_error.empty()) {
    problems.push_back("summary.json is no valid JSON: " + report.summary_error);
  }
  if (report.html.find("\"%INTEGRATION_DATA%\"") != std::string::npos) {
    problems.push_back("summary.html holds no data");
  }
  return problems;
}

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string text;
  for (const auto& part : texts) text += (text.empty() ? "" : separator) + part;
  return text;
}

std::string clean_cell(const RunReport& report, bool throttling_checked) {
  std::string cell = report.processes_left.empty() ? "no tool" : "TOOLS LEFT";
  cell += report.modules_loaded.empty() ? ", unloaded" : ", LOADED";
  if (throttling_checked || !report.throttling_off.empty()) {
    cell += report.throttling_off.empty() ? ", throttling on" : ", THROTTLING OFF";
  }
  return cell;
}

// --- Faults -------------------------------------------------------------------------------

struct FaultCase {
  std::string name;
  json faulty;  // merged into the faulty module's description
  // The faulty and the healthy module's outcome per test, in run order: P, F or - (no record).
  std::string faulty_outcomes;
  std::string healthy_outcomes;
  int status = 0;
  std::string critical;  // the reason on the console when the run ends with status 1
  json host = json::object();
  bool csv_missing_expected = false;  // the fault keeps the throughput CSV from being written
};

// A run that completes.
FaultCase completed(std::string name, json faulty, std::string faulty_outcomes,
                    std::string healthy_outcomes) {
  return {std::move(name),
          std::move(faulty),
          std::move(faulty_outcomes),
          std::move(healthy_outcomes),
          0,
          "",
          json::object()};
}

// A run that an error ends with status 1 and no records.
FaultCase ended(std::string name, json faulty, std::string critical, json host = json::object()) {
  return {std::move(name),     std::move(faulty), "-------", "-------", 1,
          std::move(critical), std::move(host)};
}

const std::string kAllPass = "PPPPPPP";
json faults(json fault) {
  return {{"faults", std::move(fault)}};
}

json on_network(double after_s, const std::string& network) {
  return {{"after_s", after_s}, {"network", network}};
}

json alarm(const std::string& event, double after_s) {
  return {{"alarm", {{"event", event}, {"after_s", after_s}}}};
}

// Where a fault fails the healthy module too, it is the test's own rule: the thermal theta test
// ends every module's run when one fails, and the performance test fails every module when one
// is stopped; the stopped module names the failed one.
const std::vector<FaultCase> kFaults = {
    completed("none", json::object(), kAllPass, kAllPass),
    completed("link trained at x2 of x4",
              {{"link",
                {{"speed", "8.0 GT/s PCIe"},
                 {"width", 2},
                 {"max_speed", "8.0 GT/s PCIe"},
                 {"max_width", 4}}}},
              "PPPFPPP", kAllPass),
    ended("runtime scan fails (host)", json::object(),
          "Caught exception: <No Device Found: Can't find devices>.", {{"scan_fails", true}}),
    ended("open_fails", faults({{"open_fails", true}}), "Caught exception: <00:01.00.00>."),
    completed("health_info_fails", faults({{"health_info_fails", true}}), kAllPass, kAllPass),
    ended("subscribe_fails 3 (over-current alarm)", faults({{"subscribe_fails", 3}}),
          "InferRunner failed subscribing to device event, exiting."),
    completed("configure_fails", faults({{"configure_fails", true}}), "FPPPPPP", kAllPass),
    completed("activate_fails", faults({{"activate_fails", true}}), "FPPPPPP", kAllPass),
    completed("write_fails", faults({{"write_fails", true}}), "FPPPPPP", kAllPass),
    completed("read_fails", faults({{"read_fails", true}}), "FPPPPPP", kAllPass),
    completed("corrupt_output", faults({{"corrupt_output", true}}), "FPPPPPP", kAllPass),
    // A sensor that fails fails the module's records of the tests that read it; the tests that
    // run all modules in step end on the other too, which names the failed module.
    completed("temperature_fails_after_s 0", faults({{"temperature_fails_after_s", 0}}), "PPFPFFF",
              "PPFPPFP"),
    completed("power_fails_after_s 0", faults({{"power_fails_after_s", 0}}), "PPFPFFF", "PPFPPFP"),
    [] {
      auto row = completed("tool_exits_after_s 1", faults({{"tool_exits_after_s", 1}}), "PFFPFFF",
                           "PPFPPFP");
      row.csv_missing_expected = true;
      return row;
    }(),
    completed("tool_exits_after_s 2 on 57.qnf (theta, stress)",
              faults({{"tool_exits_after_s", on_network(2, "57.qnf")}}), "PPFPFPP", "PPFPPPP"),
    completed("tool_exits_after_s 2 on basic_model.qnf (performance)",
              faults({{"tool_exits_after_s", on_network(2, "basic_model.qnf")}}), "PPPPPFP",
              "PPPPPFP"),
    completed("tool_exits_after_s 2 on 96.qnf (over-current)",
              faults({{"tool_exits_after_s", on_network(2, "96.qnf")}}), "PPPPPPF", kAllPass),
    completed("tool_log_closed_streams_after_s 1", faults({{"tool_log_closed_streams_after_s", 1}}),
              "PPFPPPP", "PPFPPPP"),
    completed("tool_log_closed_streams_after_s 2 on 48.qnf (theta)",
              faults({{"tool_log_closed_streams_after_s", on_network(2, "48.qnf")}}), "PPFPPPP",
              "PPFPPPP"),
    completed("tool_ignores_stop", faults({{"tool_ignores_stop", true}}), kAllPass, kAllPass),
    // The alarm also comes during the faulty module's throughput runs, failing that module alone.
    completed("alarm overcurrent after 2 s", faults(alarm("overcurrent", 2)), "PFFPFFP", "PPFPPFP"),
    completed("alarm red_temperature after 2 s", faults(alarm("red_temperature", 2)), "PFFPFFP",
              "PPFPPFP"),
    completed("alarm orange_temperature after 2 s", faults(alarm("orange_temperature", 2)),
              kAllPass, kAllPass),
    completed("alarm other after 2 s", faults(alarm("other", 2)), kAllPass, kAllPass),
    // The ladder ends at its third rung with "Over Temperature": what the test is there to see.
    completed(
        "alarm red_temperature 5 s into 96.qnf (over-current)",
        faults({{"alarm", {{"event", "red_temperature"}, {"network", "96.qnf"}, {"after_s", 5}}}}),
        kAllPass, kAllPass),
};

TEST(FaultMatrix, EveryFaultOnOneModuleBesideAHealthyOne) {
  if (qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer) {
    GTEST_SKIP() << "a matrix of whole batteries is too slow for its time scale in a sanitized "
                    "build; the exit paths are checked there by their own tests";
  }
  std::vector<RunReport> reports(kFaults.size());
  run_all(kFaults.size(), [&](std::size_t i) {
    reports[i] = run_battery_again_if_late(platform(kFaults[i].faulty, kFaults[i].host), nullptr,
                                           3s, kFaults[i].csv_missing_expected);
  });

  std::vector<std::string> header = {"fault on " + kFaulty};
  for (const auto& test : kBattery) header.push_back(test.column);
  header.insert(header.end(), {"status", "afterwards"});
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < kFaults.size(); ++i) {
    const auto& fault = kFaults[i];
    const auto& report = reports[i];
    SCOPED_TRACE(fault.name);
    std::vector<std::string> row = {row_name(fault.name, report)};
    std::string faulty_seen, healthy_seen;
    for (std::size_t t = 0; t < kBattery.size(); ++t) {
      const auto faulty = outcome(report.summary, kBattery[t], kFaulty);
      const auto healthy = outcome(report.summary, kBattery[t], kHealthy);
      faulty_seen += faulty;
      healthy_seen += healthy;
      row.push_back(faulty + " / " + healthy);
    }
    row.push_back(report.status ? std::to_string(*report.status) : "hung");
    row.push_back(clean_cell(report, true));
    rows.push_back(row);

    EXPECT_EQ(report.status, fault.status) << report.out;
    EXPECT_EQ(faulty_seen, fault.faulty_outcomes) << "the faulty module's outcomes; failures:\n"
                                                  << failures(report.summary);
    EXPECT_EQ(healthy_seen, fault.healthy_outcomes) << "the healthy module's outcomes; failures:\n"
                                                    << failures(report.summary);
    if (fault.status == 0) {
      EXPECT_TRUE(report.summary.has_value()) << "no summary.json";
      EXPECT_EQ(report.report_dirs, 1u);
    } else {
      EXPECT_NE(report.out.find(fault.critical), std::string::npos) << report.out;
      EXPECT_FALSE(report.summary.has_value()) << "a summary of a run that ended in an error";
    }
    EXPECT_EQ(joined(problems_after(report, true), "; "), "");
  }
  publish("faults",
          "Faults on " + kFaulty + " beside the healthy " + kHealthy +
              " (cells: faulty / healthy module; P pass, F fail, - no record)",
          table(header, rows));
}

// --- Interrupts and kills -------------------------------------------------------------------

const std::vector<std::string> kLongTests = {TEST_THERMAL, TEST_STRESS, TEST_PERFORMANCE, TEST_OC};

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGKILL:
      return "SIGKILL";
  }
  return std::to_string(signal);
}

// The seed of the random moments: printed, and taken from QIT_FAULT_MATRIX_SEED when set, so
// that a failing run can be repeated.
unsigned matrix_seed() {
  static const unsigned seed = [] {
    if (const char* text = std::getenv("QIT_FAULT_MATRIX_SEED")) {
      return static_cast<unsigned>(std::stoul(text));
    }
    return std::random_device{}();
  }();
  return seed;
}

struct SignalCase {
  int signal;
  const BatteryTest* test;
  std::chrono::milliseconds delay;  // after the test started
  // To the tool's whole process group, as Ctrl-C in a terminal sends it: the inference tools
  // get it too, and the tool gets it twice (the simulator's launcher passes it on as well).
  bool to_group = false;

  std::string name() const {
    return (to_group ? "Ctrl-C (SIGINT to the group)" : signal_name(signal)) + " " +
           std::to_string(delay.count()) + " ms into " + test->column;
  }
};

// One case per signal and long test, each at a random moment of the test.
std::vector<SignalCase> signal_cases(const std::vector<int>& signals, bool to_group = false) {
  std::mt19937 random(matrix_seed() + static_cast<unsigned>(signals.front()) + (to_group ? 64 : 0));
  std::vector<SignalCase> cases;
  for (const int signal : signals) {
    for (const auto& key : kLongTests) {
      const auto& test = battery_test(key);
      std::uniform_int_distribution<long> moment(0, test.length.count() * 8 / 10);
      cases.push_back({signal, &test, std::chrono::milliseconds(moment(random)), to_group});
    }
  }
  return cases;
}

// Waits for the test to start (its line in the log), then for the delay, then signals the tool.
// Returns whether the test was seen starting.
bool signal_during(qit::e2e::BackgroundRun& run, const SignalCase& signal_case) {
  const fs::path log = run.run_dir() / qit::e2e::kLogFile;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    if (text.str().find(signal_case.test->started) != std::string::npos) {
      std::this_thread::sleep_for(signal_case.delay);
      if (signal_case.to_group) {
        run.signal_group(signal_case.signal);
      } else {
        run.signal_tool(signal_case.signal);
      }
      return true;
    }
    if (run.wait(0ms)) return false;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The last test that started before the run ended, from its log.
std::string test_running_at_end(const std::string& log) {
  std::string running = "none";
  std::size_t latest = 0;
  for (const auto& test : kBattery) {
    const auto at = log.rfind(test.started);
    if (at != std::string::npos && at >= latest) {
      latest = at;
      running = test.column;
    }
  }
  return running;
}

// The log's last lines above trace level, to show where a run was when it ended.
std::string last_events(const std::string& log, std::size_t count) {
  std::vector<std::string> lines;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) {
    if (line.find("] [trace] ") == std::string::npos) lines.push_back(line);
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
  return joined(lines, "\n");
}

// Only the over-current test writes a summary while it runs: the interim one, which holds its
// records beside those of the tests before it, and no report folder.
std::string interim_summary_problem(const RunReport& report) {
  if (!report.summary) return "";
  bool over_current = false;
  for (const auto& element : (*report.summary)["Integration Tool"]["Tests"]) {
    over_current = over_current || element.contains("Over Current Test");
  }
  if (!over_current) return "a summary without over-current records: not an interim one";
  if (report.report_dirs != 0) return "a report folder of an unfinished run";
  return "";
}

// Each case's battery on the default pair of modules, signalled at its moment.
struct SignalledRuns {
  std::vector<RunReport> reports;
  std::vector<char> signalled;  // whether the test was seen starting
};

SignalledRuns run_signal_cases(const std::vector<SignalCase>& cases,
                               std::chrono::milliseconds processes_bound) {
  SignalledRuns runs{std::vector<RunReport>(cases.size()), std::vector<char>(cases.size(), 0)};
  run_all(cases.size(), [&](std::size_t i) {
    runs.reports[i] = run_battery_again_if_late(
        platform(json::object(), json::object()),
        [&](qit::e2e::BackgroundRun& run) { runs.signalled[i] = signal_during(run, cases[i]); },
        processes_bound);
  });
  return runs;
}

// The cells every signal row starts with: the case, the test running at the end, the status
// and the summary left.
std::vector<std::string> signal_row(const SignalCase& signal_case, const RunReport& report) {
  return {row_name(signal_case.name(), report), test_running_at_end(report.log),
          report.status ? std::to_string(*report.status) : "hung",
          report.summary ? "interim" : "none"};
}

TEST(InterruptMatrix, EachSignalAtARandomMomentOfEachLongTest) {
  if (qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer) {
    GTEST_SKIP() << "whole batteries are too slow for their time scale in a sanitized build; "
                    "the interrupt paths are checked there by their own tests";
  }
  auto cases = signal_cases({SIGINT, SIGTERM, SIGHUP});
  const auto ctrl_c = signal_cases({SIGINT}, true);
  cases.insert(cases.end(), ctrl_c.begin(), ctrl_c.end());
  const auto runs = run_signal_cases(cases, 3s);

  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& signal_case = cases[i];
    const auto& report = runs.reports[i];
    const std::string name = signal_case.name();
    SCOPED_TRACE(name);
    rows.push_back(signal_row(signal_case, report));
    rows.back().push_back(clean_cell(report, true));

    EXPECT_TRUE(runs.signalled[i]) << "the test never started: " << report.out;
    if (rows.back()[1] != signal_case.test->column) {
      std::cout << name << ": the run ended in another test; its last events:\n"
                << last_events(report.log, 6) << "\n";
    }
    EXPECT_EQ(report.status, 1) << report.out;
    // The reason, on the console and in the log.
    const std::string reason =
        "Caught exception: <Interrupted by " + signal_name(signal_case.signal) + ">.";
    const bool on_console = report.out.find(reason) != std::string::npos;
    const bool in_log = report.log.find(reason) != std::string::npos;
    if (!on_console || !in_log) rows.back()[3] += ", REASON NOT SHOWN";
    EXPECT_TRUE(on_console && in_log)
        << "\"" << reason << "\" is missing from " << (on_console ? "" : "the console ")
        << (in_log ? "" : "the log") << "; the log's last events:\n"
        << last_events(report.log, 12);
    EXPECT_EQ(interim_summary_problem(report), "");
    EXPECT_EQ(joined(problems_after(report, true), "; "), "");
  }
  publish("interrupts", "Interrupts (seed " + std::to_string(matrix_seed()) + ")",
          table({"signal to the tool", "test running", "status", "summary", "afterwards"}, rows));
}

TEST(KillMatrix, KilledToolTakesItsInferenceToolsWithIt) {
  if (qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer) {
    GTEST_SKIP() << "whole batteries are too slow for their time scale in a sanitized build; "
                    "a killed program's tools are checked there by their own tests";
  }
  const auto cases = signal_cases({SIGKILL});
  const auto runs = run_signal_cases(cases, 5s);

  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& signal_case = cases[i];
    const auto& report = runs.reports[i];
    SCOPED_TRACE(signal_case.name());
    rows.push_back(signal_row(signal_case, report));
    rows.back().push_back(std::to_string(report.processes_gone_after.count()) + " ms");
    rows.back().push_back(clean_cell(report, true));

    EXPECT_TRUE(runs.signalled[i]) << "the test never started: " << report.out;
    EXPECT_EQ(report.status, 128 + SIGKILL) << report.out;
    EXPECT_EQ(interim_summary_problem(report), "");
    // The killed program could not switch throttling back on: its guard does.
    EXPECT_EQ(joined(problems_after(report, true), "; "), "");
  }
  publish("kills", "The tool killed (seed " + std::to_string(matrix_seed()) + ")",
          table({"signal to the tool", "test running", "status", "summary", "tools gone after",
                 "afterwards"},
                rows));
}

}  // namespace
