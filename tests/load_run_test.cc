// The whole battery on a simulated host full of modules: every module gets its record from every
// test, as the simulator's physics gives it, the run ends by itself, and afterwards no inference
// tool runs and every module is protected by its throttling again.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/background_run.h"
#include "tests/support/many_modules.h"
#include "tests/support/run_tool.h"
#include "tests/support/sanitizers.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace qit::e2e::many_modules;

// The battery takes about 1200 virtual seconds here, most of them the thermal tests' settling
// and the over-current ladder's 110-second windows. A busy machine starts the inference tools of
// many modules one after another, tens of milliseconds apart, and every real millisecond is
// time_scale virtual ones: at 25 the last of 16 tools still starts well inside the performance
// test's 60-second window while other runs share the machine (at 50 it did not always). A
// sanitized build forks and starts the tools far slower still.
constexpr bool kSanitized = qit::testing::kThreadSanitizer || qit::testing::kAddressSanitizer;
// A machine busier still gets a slower clock, chosen from how long it takes to start the tools,
// down to 12; the run is skipped, saying so, on one slower than that.
constexpr double kTimeScale = kSanitized ? 10 : 25;
constexpr double kSlowestTimeScale = kSanitized ? 10 : 12;
// How late in virtual seconds the last tool may start: a third of the performance window, for
// tools started while the run itself keeps the machine busy, three times slower than measured.
constexpr double kStartBudgetSeconds = 20.0 / 3;
// A hang shows as a killed run long before ctest's own timeout.
constexpr std::chrono::seconds kBound{280};

// Each kind of record of the battery, and the test name its summary lines carry. The throughput
// test runs on its own (ThroughputOfAllModulesAtOnce).
const std::map<std::string, std::string> kTestNames = {
    {"Inference Difference test", "Inference difference test"},
    {"Temperature Theta Estimation Test", "Temperature Theta Estimation Test"},
    {"PCIe Configuration Test", "PCIe Configuration"},
    {"Thermal Stress Test", "Thermal Stress Test"},
    {"Performance Test", "Performance test"},
    {"Over Current Test", "Over Current Test"},
};
// The ladder up to the rung whose current trips the modules' limit.
const std::vector<std::string> kLadder = {"67.qnf", "77.qnf", "96.qnf", "108.qnf"};

// The records of a summary by kind, then by module.
using Records = std::map<std::string, std::map<std::string, json>>;

Records records_of(const json& summary) {
  Records records;
  for (const auto& test : summary["Integration Tool"]["Tests"]) {
    const std::string kind = test.begin().key();
    const json& record = test.begin().value();
    const std::string device = record["Device ID"];
    EXPECT_FALSE(records[kind].contains(device)) << kind << " twice for " << device;
    records[kind][device] = record;
  }
  return records;
}

void expect_throughput(const std::map<std::string, json>& records, int modules) {
  const double share = kBudgetPerModuleMbps / 1000;
  double total_send = 0, total_recv = 0;
  for (const auto& [device, record] : records) {
    SCOPED_TRACE(device);
    const double send = record["Host -> Device"]["send"];
    const double recv = record["Device -> Host"]["recv"];
    // At least the equal share of the budget, at most what the module's own link carries.
    EXPECT_GE(send, share * 0.995);
    EXPECT_LE(send, kLinkGbps * 1.005);
    EXPECT_GE(recv, share * 0.995);
    EXPECT_LE(recv, kLinkGbps * 1.005);
    total_send += send;
    total_recv += recv;
    EXPECT_EQ(record["Pass / Fail"], "Pass");
    EXPECT_EQ(record["Fail description"], "");
    // The threshold is kept as a float.
    EXPECT_FLOAT_EQ(record["Threshold"].get<float>(),
                    static_cast<float>(modules * share * kThresholdShareOfBudget));
  }
  EXPECT_GE(total_send, modules * share * 0.995);
  EXPECT_GE(total_recv, modules * share * 0.995);
}

void expect_theta(const json& record) {
  EXPECT_EQ(record["Pass / Fail"], "Pass") << record["Fail description"];
  EXPECT_EQ(record["Fail description"], "");
  const double theta = record["Estimated thermal resistance [C/W]"];
  EXPECT_NEAR(theta, kThetaCPerW, 0.03 * kThetaCPerW);
  EXPECT_NEAR(record["Estimated ambient temperature [C]"].get<double>(), kAmbientC, 1.0);
  EXPECT_GE(record["Linear Regression params"]["R_2"][0].get<double>(), 0.99);
  EXPECT_EQ(record["Thermal Stabilization Points"]["Tested NN"],
            json::parse(R"(["1.qnf", "28.qnf", "48.qnf", "57.qnf"])"));
  const json& tables = record["temperature data"];
  EXPECT_EQ(tables["NN power [W]"], json::parse("[1, 2, 3, 4, 5, 6]"));
  const json& enabled = tables
      ["Max Ta can be reached before performance degradation - temperature throttling enabled"];
  ASSERT_EQ(enabled.size(), 6u);
  EXPECT_NEAR(enabled[5].get<double>(), kOrangeC - 6 * theta, 0.05);
}

void expect_stress(const json& record) {
  EXPECT_EQ(record["Pass / Fail"], "Pass") << record["Fail description"];
  EXPECT_EQ(record["Fail description"], "");
  EXPECT_EQ(record["Test Parameters"]["duration"], 1);
  EXPECT_EQ(record["fps"], 0.0);
  const json& averages = record["average temperature measurements"];
  ASSERT_FALSE(averages.empty());
  // The default stress network, 57.qnf, draws 6 W: no module gets hotter than that settles.
  for (const auto& average : averages) {
    EXPECT_GT(average.get<double>(), kAmbientC);
    EXPECT_LT(average.get<double>(), settled_c(6.0) + 0.5);
  }
}

void expect_performance(const json& record) {
  EXPECT_EQ(record["Pass / Fail"], "Pass") << record["Fail description"];
  EXPECT_EQ(record["Fail description"], "");
  EXPECT_EQ(record["Detected PCIe configuration"],
            json::parse(R"({"#Lanes": 4, "Generation": 3})"));
  const json& runs = record["Results"];
  ASSERT_EQ(runs.size(), 4u);
  const char* expected[][2] = {{"basic_model", "hw_only"},
                               {"heavy_load", "hw_only"},
                               {"basic_model", "streaming"},
                               {"heavy_load", "streaming"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i]["Tested NN"], expected[i][0]);
    EXPECT_EQ(runs[i]["Infer Mode"], expected[i][1]);
    EXPECT_EQ(runs[i]["Status"], "passed");
    // The budget holds every module's network at its full rate.
    const int reference = runs[i]["Reference0 FPS"];
    EXPECT_EQ(reference, i % 2 == 0 ? 1327 : 31);
    EXPECT_NEAR(runs[i]["Measured FPS"].get<double>(), reference, 0.02 * reference + 1);
  }
}

void expect_over_current(const json& record) {
  EXPECT_EQ(record["Pass / Fail"], "Pass") << record["Fail description"];
  EXPECT_EQ(record["Fail description"], "");
  EXPECT_EQ(record["Error description"], "Test completed as Over Current event occured");
  const json& results = record["Results"];
  ASSERT_EQ(results.size(), kLadder.size());
  for (std::size_t i = 0; i < kLadder.size(); ++i) {
    SCOPED_TRACE(kLadder[i]);
    EXPECT_EQ(results[i]["Tested NN"], kLadder[i]);
    EXPECT_EQ(results[i]["Exit Event"], i + 1 < kLadder.size() ? "Success" : "Over Current");
    EXPECT_EQ(results[i]["Pass NN"], true);
  }
}

void expect_module_records(const Records& records, const std::string& device) {
  SCOPED_TRACE(device);
  for (const auto& [kind, name] : kTestNames) {
    ASSERT_TRUE(records.contains(kind) && records.at(kind).contains(device)) << kind;
  }
  const json& infer = records.at("Inference Difference test").at(device);
  EXPECT_EQ(infer["Pass / Fail"], "Pass");
  EXPECT_EQ(infer["Fail description"], "");
  const json& pcie = records.at("PCIe Configuration Test").at(device);
  EXPECT_EQ(pcie["Pass / Fail"], "Pass");
  EXPECT_EQ(pcie["Detected PCIe configuration"],
            json::parse(R"({"#Lanes": [4], "Generation": [3]})"));
  expect_theta(records.at("Temperature Theta Estimation Test").at(device));
  expect_stress(records.at("Thermal Stress Test").at(device));
  expect_performance(records.at("Performance Test").at(device));
  expect_over_current(records.at("Over Current Test").at(device));
}

struct LoadCase {
  const char* name;
  int modules;
};

void PrintTo(const LoadCase& row, std::ostream* out) {
  *out << row.name;
}

class ManyModulesRun : public ::testing::TestWithParam<LoadCase> {
 protected:
  // Writes the platform of this case's modules and `config` into the run's folder.
  void SetUp() override {
    modules_ = GetParam().modules;
    // A sanitized build runs the few-module case only: the many-module one would take minutes.
    if (kSanitized && modules_ > 4) {
      GTEST_SKIP() << "too slow for a sanitized build; its 4-module case runs instead";
    }
    if (!kSanitized && modules_ <= 4) {
      GTEST_SKIP() << "the 16-module case covers this build";
    }
    fs::create_directories(dir_);
    qit::e2e::write_file(platform_, platform_of(modules_).dump(2));
  }
  void write_config(const json& config) {
    qit::e2e::write_file(dir_ / "input.json", config.dump(2));
  }

  qit::e2e::TempDir root_{"qit_load_run"};
  const fs::path dir_ = root_.path() / "run";
  const fs::path platform_ = root_.path() / "platform.json";
  int modules_ = 0;
};

TEST_P(ManyModulesRun, EveryModuleGetsEveryRecordAndNothingIsLeftRunning) {
  const int modules = modules_;
  const fs::path& dir = dir_;
  const fs::path& platform = platform_;
  write_config(battery_config());

  const auto clock =
      qit::e2e::choose_time_scale(kTimeScale, kSlowestTimeScale, kStartBudgetSeconds, modules);
  if (!clock.ok) GTEST_SKIP() << clock.why;
  std::printf("time scale %.0f: %d tools started in %.3f s\n", clock.time_scale, modules,
              clock.start_seconds);
  qit::e2e::BackgroundRun run(root_.path(), platform.string(), {"input.json"}, clock.time_scale);
  const auto status = run.wait(kBound);
  if (!status) {
    const std::string out = run.out();
    FAIL() << "the run did not end within " << kBound.count()
           << " s: it hangs (it is killed now); the end of its output:\n"
           << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }
  ASSERT_EQ(*status, 0) << run.err();
  const fs::path session = run.session();

  const json summary = qit::e2e::read_summary(dir);
  const Records records = records_of(summary);
  std::set<std::string> kinds;
  for (const auto& [kind, by_device] : records) {
    kinds.insert(kind);
    EXPECT_EQ(by_device.size(), static_cast<std::size_t>(modules)) << kind;
  }
  EXPECT_EQ(kinds.size(), kTestNames.size());
  const json& info = summary["Integration Tool"]["Generic info"];
  ASSERT_EQ(info["Tested modules"].size(), static_cast<std::size_t>(modules));
  for (int i = 0; i < modules; ++i) {
    EXPECT_EQ(info["Tested modules"][i]["PCIe location"], location_of(i));
    expect_module_records(records, location_of(i));
  }

  // One summary line per module and test, each passed.
  std::map<std::string, int> lines;
  for (const auto& line : info["Tests summary"]) {
    ++lines[line["Test name"].get<std::string>()];
    EXPECT_EQ(line["Pass / Fail"], "Pass") << line;
  }
  for (const auto& [kind, name] : kTestNames) EXPECT_EQ(lines[name], modules) << name;

  EXPECT_TRUE(fs::exists(dir / "summary.html"));
  EXPECT_THAT(qit::e2e::read_file(dir / qit::e2e::kLogFile), HasSubstr("Over Current Test"));
  EXPECT_EQ(qit::e2e::report_dirs(dir).size(), 1u);

  // Nothing of the session runs on, and every module has its throttling back.
  EXPECT_THAT(qit::e2e::session_processes(session), ::testing::IsEmpty());
  int states = 0;
  for (const auto& entry : fs::directory_iterator(session / "devices")) {
    SCOPED_TRACE(entry.path().filename().string());
    const json state = json::parse(qit::e2e::read_file(entry.path()));
    EXPECT_EQ(state["throttling"], true);
    EXPECT_FALSE(qit::e2e::module_loaded(state)) << state["load"];
    ++states;
  }
  EXPECT_EQ(states, modules);
}

// The throughput test judges the modules' runs together, so their tools must start close
// together in virtual time: even forked back to back, sixteen lie tens of real milliseconds
// apart on a quiet machine, seconds of virtual time at the battery's scale. So this run keeps
// real time, where a busy machine's spread of up to a second is a third of a run (see
// throughput_config_of for the threshold that allows for it).
constexpr double kThroughputTimeScale = 1;
constexpr std::chrono::seconds kThroughputBound{90};

TEST_P(ManyModulesRun, ThroughputOfAllModulesAtOnce) {
  const int modules = modules_;
  write_config(throughput_config_of(modules));
  qit::e2e::BackgroundRun run(root_.path(), platform_.string(), {"input.json"},
                              kThroughputTimeScale);
  const auto status = run.wait(kThroughputBound);
  ASSERT_TRUE(status) << "the run did not end within " << kThroughputBound.count() << " s";
  ASSERT_EQ(*status, 0) << run.err();
  const Records records = records_of(qit::e2e::read_summary(dir_));
  ASSERT_TRUE(records.contains("PCIe throughput test"));
  ASSERT_EQ(records.at("PCIe throughput test").size(), static_cast<std::size_t>(modules));
  expect_throughput(records.at("PCIe throughput test"), modules);
  EXPECT_THAT(qit::e2e::session_processes(run.session()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modules, ManyModulesRun,
                         ::testing::Values(LoadCase{"Four", 4}, LoadCase{"Sixteen", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
