#include "testers/pcie_throughput_tester.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tester_records.h"
#include "tests/support/watchdog.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// A network runs for 3 seconds: 150 ms of real time.
constexpr double kTimeScale = 20;
const std::string kSendNetwork = "loopback128_128_512_2ch_downscale_x256_no_seq.qnf";
const std::string kRecvNetwork = "loopback128_128_512_2ch_upscale_x256_no_seq.qnf";

std::string csv_name(const std::string& device, const std::string& network) {
  return "." + device + "-" + network + ".csv";
}

bool has_child_process() {
  return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

class PcieThroughputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }

  // Runs the tester with `threshold` and returns its records in device order.
  template <typename T = PcieThroughputTester>
  std::vector<std::shared_ptr<PcieThroughputTestResults>> run(float threshold = 20) {
    T tester({}, PcieThroughputConfig{threshold}, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    return qit::testing::records_as<PcieThroughputTestResults>(result_);
  }

  // Puts a stand-in inference tool first on PATH: a shell script with `body`, which finds the
  // run's CSV path in "$csv".
  void use_fake_tool(const std::string& body) {
    const fs::path bin = work_dir_.path() / "fake_bin";
    fs::create_directories(bin);
    const fs::path tool = bin / "quarvelrtcli";
    std::ofstream(tool) << "#!/bin/sh\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = --csv ] && csv=$2; shift; done\n"
                        << body << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
  }

  qit::testing::Watchdog watchdog_;
  qit::testing::ScopedWorkDir work_dir_{"qit_throughput"};
  qit::testing::LogCapture log_;
  Result result_;
  bool passed_ = false;
};

TEST_F(PcieThroughputTest, TwoHealthyModulesPassTheDefaultThreshold) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto records = run();
  EXPECT_TRUE(passed_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pass_fail, "Pass");
    EXPECT_EQ(record->fail_description, "");
    EXPECT_EQ(record->test_type, "PCIe Throughput Test");
    EXPECT_EQ(record->threshold, 20.0f);
    EXPECT_EQ(record->host_to_device.network, kSendNetwork);
    EXPECT_EQ(record->device_to_host.network, kRecvNetwork);
    // Two modules share the host's 40 Gbit/s; one alone is held back by its x4 link.
    EXPECT_GT(record->host_to_device.send, 15.0f);
    EXPECT_LT(record->host_to_device.send, 26.0f);
    EXPECT_GT(record->device_to_host.recv, 15.0f);
    EXPECT_LT(record->device_to_host.recv, 26.0f);
    // The narrow side of each loopback moves a 256th of the wide side.
    EXPECT_LT(record->host_to_device.recv, record->host_to_device.send / 100);
    EXPECT_LT(record->device_to_host.send, record->device_to_host.recv / 100);
    EXPECT_TRUE(fs::exists(csv_name(record->device_id, kSendNetwork)));
    EXPECT_TRUE(fs::exists(csv_name(record->device_id, kRecvNetwork)));
  }
  EXPECT_EQ(records[0]->device_id, "0000:01:00.0");
  EXPECT_EQ(result_.generic_info.tests_summary[1].test_name, "PCIe Throughput Test");
  EXPECT_FALSE(has_child_process());
  EXPECT_FALSE(session.loaded("0000:01:00.0"));
  EXPECT_FALSE(session.loaded("0000:02:00.0"));
}

TEST_F(PcieThroughputTest, NarrowHostBudgetFailsEveryRecordWithTheSameText) {
  // Each direction of the host carries 8 Gbit/s, however the modules' runs overlap.
  quarvelsim::testing::ScopedSession session(R"({"host": {"pcie_budget_mbps": 8000}})", kTimeScale);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  const std::string description = records[0]->fail_description;
  EXPECT_THAT(description, StartsWith("send rate is too low: "));
  EXPECT_THAT(description, HasSubstr(" < 20.000000 and recv rate is too low: "));
  EXPECT_THAT(description, ::testing::EndsWith(" < 20.000000"));
  for (const auto& record : records) {
    EXPECT_EQ(record->pass_fail, "Fail");
    EXPECT_EQ(record->fail_description, description);
  }
  EXPECT_THAT(log_.sink().text(), HasSubstr("info PCIe Throughput Test failed\n"));
}

TEST_F(PcieThroughputTest, StaleCsvOfAnEarlierRunIsNeverRead) {
  // The first module's tool dies before it writes anything, next to a file of a good run.
  quarvelsim::testing::ScopedSession session(R"({"devices": [
      {"location": "0000:01:00.0", "faults": {"tool_exits_after_s": 0.5}},
      {"location": "0000:02:00.0"}]})",
                                             kTimeScale);
  const std::string stale = csv_name("0000:01:00.0", kSendNetwork);
  std::ofstream(stale) << "fps,send_rate,recv_rate,frames,seconds\n100,99000,400,300,3\n";
  const auto records = run();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_THAT(records[0]->fail_description, StartsWith("Can't open file: " + stale + ". See "));
  EXPECT_EQ(records[0]->host_to_device.send, 0) << "the stale figures were taken";
  EXPECT_FALSE(has_child_process());
}

struct CsvCase {
  const char* name;
  const char* content;
  const char* error;  // after the file's name
};

void PrintTo(const CsvCase& row, std::ostream* out) {
  *out << row.name;
}

class MalformedCsv : public PcieThroughputTest, public ::testing::WithParamInterface<CsvCase> {};

TEST_P(MalformedCsv, FailsTheModuleNamingTheFile) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0"}]})",
                                             kTimeScale);
  use_fake_tool(std::string("printf '") + GetParam().content + "' > \"$csv\"");
  const std::string csv = csv_name("0000:01:00.0", kSendNetwork);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, std::string(GetParam().error) + csv);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedCsv,
    ::testing::Values(
        CsvCase{"NoRecvColumn", "fps,send_rate\\n1,2\\n", "No column recv_rate in the CSV file "},
        CsvCase{"NoSendColumn", "fps,recv_rate\\n1,2\\n", "No column send_rate in the CSV file "},
        CsvCase{"RowShorterThanItsHeader", "fps,send_rate,recv_rate\\n1,2\\n",
                "No recv_rate value in the first row of the CSV file "},
        CsvCase{"NoDataRow", "fps,send_rate,recv_rate\\n",
                "No recv_rate value in the first row of the CSV file "}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PcieThroughputTest, FieldThatIsNoNumberIsTheConversionError) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0"}]})",
                                             kTimeScale);
  use_fake_tool("printf 'recv_rate,send_rate\\nfast,2\\n' > \"$csv\"");
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "stof");
}

// A tool that dies at its start writes no CSV: that module fails, naming the file and the
// tool's log, and the other's rates alone are judged, as in a run without it.
TEST_F(PcieThroughputTest, ToolDeadAtStartFailsItsModuleAndTheOtherIsJudgedAlone) {
  quarvelsim::testing::ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "faults": {"tool_exits_after_s": 0}},
                      {"location": "0000:02:00.0"}]})",
      kTimeScale);
  const auto records = run(10);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description,
            "Can't open file: " + csv_name("0000:01:00.0", kSendNetwork) + ". See ." +
                "0000:01:00.0-" + kSendNetwork + "(hw_only).log");
  EXPECT_EQ(records[0]->threshold, 10);
  EXPECT_EQ(records[1]->pass_fail, "Pass");
  EXPECT_EQ(records[1]->fail_description, "");
  EXPECT_GT(records[1]->host_to_device.send, 10);
  EXPECT_FALSE(passed_);
  EXPECT_FALSE(has_child_process());
}

TEST(ThroughputCsvRate, ReadsTheColumnOfTheFirstRowInThousands) {
  EXPECT_FLOAT_EQ(throughput_csv_rate("fps,send_rate,recv_rate", "1,2, 12.5e3x", "recv_rate", ""),
                  12.5f);
}

TEST(ThroughputCsvRate, FieldWithoutAFiniteNumberIsTheConversionError) {
  // Infinity or NaN as a rate would pass any threshold.
  for (const char* field : {"nan", "inf", "-infinity", "NAN(12)"}) {
    try {
      throughput_csv_rate("recv_rate", field, "recv_rate", ".x.csv");
      ADD_FAILURE() << field << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "stof") << field;
    }
  }
}

TEST_F(PcieThroughputTest, ToolThatOverrunsItsTimeIsStoppedBeforeTheNextNetwork) {
  // Each tool is given two minutes beyond its run before it is stopped: 0.6 s of real time.
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0"}]})", 200);
  // Writes its figures at once, then would run on for half a minute of real time.
  use_fake_tool(
      "printf 'recv_rate,send_rate\\n30000,25000\\n' > \"$csv\"\n"
      "exec sleep 30");
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FLOAT_EQ(records[0]->host_to_device.send, 25);
  EXPECT_FLOAT_EQ(records[0]->device_to_host.recv, 30);
  EXPECT_TRUE(passed_);
  // Both tools were ended by the test, so none is left running.
  EXPECT_FALSE(has_child_process());
  EXPECT_THAT(log_.sink().text(), HasSubstr("overran its time; stopping it"));
}

TEST_F(PcieThroughputTest, ToolThatStartsLateIsReadOnceItHasEnded) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0"}]})",
                                             kTimeScale);
  // Writes its figures 8 virtual seconds after it was started, and ends.
  use_fake_tool("sleep 0.4\nprintf 'recv_rate,send_rate\\n30000,25000\\n' > \"$csv\"");
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FLOAT_EQ(records[0]->host_to_device.send, 25);
  EXPECT_FALSE(has_child_process());
}

// Rates handed out per device, to judge the verdict without running any tool.
class FixedRatesTester : public PcieThroughputTester {
 public:
  using PcieThroughputTester::PcieThroughputTester;
  static inline std::map<std::string, std::pair<float, float>> rates;  // device: send, recv

  void start_networks(std::vector<NetworkStart>&) override {}
  NetworkThroughputResult finish_network(qit::InferRunner&, const std::string& network,
                                         const std::string& device_id, const std::string&, double,
                                         double, const std::atomic<bool>&) override {
    const auto [send, recv] = rates.at(device_id);
    // Every module's run spans the same three seconds.
    return {
        network == send_network ? send : 0, network == recv_network ? recv : 0, network, 0, 0, 3};
  }
};

struct VerdictCase {
  const char* name;
  float first_send, first_recv, second_send, second_recv;
  const char* description;
};

void PrintTo(const VerdictCase& row, std::ostream* out) {
  *out << row.name;
}

class Verdict : public PcieThroughputTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdict, JudgesTheTotalsOfAllModules) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto& c = GetParam();
  FixedRatesTester::rates = {{"0000:01:00.0", {c.first_send, c.first_recv}},
                             {"0000:02:00.0", {c.second_send, c.second_recv}}};
  const auto records = run<FixedRatesTester>();
  const std::string description = c.description;
  EXPECT_EQ(passed_, description.empty());
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record->fail_description, description);
    EXPECT_EQ(record->pass_fail, description.empty() ? "Pass" : "Fail");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Totals, Verdict,
    ::testing::Values(
        VerdictCase{"SumOfTwoPasses", 12, 15, 9, 15, ""},
        VerdictCase{"SendLowAlone", 15, 25, 0, 0, "send rate is too low: 15.000000 < 20.000000"},
        VerdictCase{"RecvLowAlone", 10, 7.5, 10, 7.5,
                    "recv rate is too low: 15.000000 < 20.000000"},
        VerdictCase{"BothLow", 5, 6, 5, 6,
                    "send rate is too low: 10.000000 < 20.000000 and recv rate is too low: "
                    "12.000000 < 20.000000"},
        VerdictCase{"ExactlyTheThresholdPasses", 10, 10, 10, 10, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// A host that carries less than the threshold fails, whether the modules' tools start at the
// same moment or not: their rates are never added up over times they ran alone.
struct BudgetCase {
  const char* name;
  double budget_mbps;
  double time_scale;
  bool passes;
};

void PrintTo(const BudgetCase& row, std::ostream* out) {
  *out << row.name;
}

class HostBudget : public PcieThroughputTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(HostBudget, DecidesTheVerdict) {
  const auto& c = GetParam();
  quarvelsim::testing::ScopedSession session(
      R"({"host": {"pcie_budget_mbps": )" + std::to_string(c.budget_mbps) + "}}", c.time_scale);
  const auto records = run();
  ASSERT_EQ(records.size(), 2u);
  // A machine too busy to start two tools within a virtual second of each other at this scale
  // cannot show a healthy host passing; a host that must fail fails either way.
  if (c.passes && records[0]->fail_description.find("did not overlap") != std::string::npos) {
    GTEST_SKIP() << "the tools started too far apart at time scale " << c.time_scale << ": "
                 << records[0]->fail_description;
  }
  EXPECT_EQ(passed_, c.passes) << records[0]->fail_description;
  for (const auto& record : records) {
    EXPECT_EQ(record->pass_fail, c.passes ? "Pass" : "Fail") << record->fail_description;
  }
  EXPECT_FALSE(has_child_process());
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostBudget,
                         ::testing::Values(BudgetCase{"Budget19At20", 19000, 20, false},
                                           BudgetCase{"Budget19At100", 19000, 100, false},
                                           BudgetCase{"Budget19At25", 19000, 25, false},
                                           BudgetCase{"Budget40At20", 40000, 20, true},
                                           BudgetCase{"Budget40At100", 40000, 100, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The alarm comes a virtual second into a 3-second run: at 5 the program still sees it within
// the run when a busy machine delivers it a few hundred real milliseconds late.
constexpr double kAlarmTimeScale = 5;

TEST_F(PcieThroughputTest, AlarmStopsTheModulesToolAndFailsItsRecord) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0"},
      {"location": "0000:02:00.0", "faults": {"alarm": {"event": "overcurrent",
       "network": "loopback128_128_512_2ch_downscale_x256_no_seq.qnf", "after_s": 1}}}]})",
                                             kAlarmTimeScale);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->pass_fail, "Fail");
  EXPECT_EQ(records[1]->fail_description, "test failed due to overcurrent");
  // Its tool was stopped at the alarm, and it ran nothing more.
  EXPECT_EQ(records[1]->host_to_device.seconds, 0);
  EXPECT_EQ(records[1]->device_to_host.seconds, 0);
  EXPECT_FALSE(fs::exists(csv_name("0000:02:00.0", kRecvNetwork)));
  EXPECT_THAT(log_.sink().text(), HasSubstr("[0000:02:00.0] [PCIe Throughput Test] stopping " +
                                            kSendNetwork + " after an alarm"));
  // The other module alone carries what its link does.
  EXPECT_EQ(records[0]->pass_fail, "Pass") << records[0]->fail_description;
  EXPECT_FALSE(has_child_process());
  EXPECT_FALSE(session.loaded("0000:02:00.0"));
}

TEST_F(PcieThroughputTest, RedTemperatureAlarmFailsWithItsOwnText) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [{"location": "0000:01:00.0",
      "faults": {"alarm": {"event": "red_temperature", "after_s": 1}}}]})",
                                             kAlarmTimeScale);
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "test failed due to high temperature");
  EXPECT_FALSE(has_child_process());
}

// The tools of all modules are started by one worker, in one call, once every worker arrived:
// each network's starts come from one thread, after both modules' workers asked for them.
class StartThreadsTester : public PcieThroughputTester {
 public:
  using PcieThroughputTester::PcieThroughputTester;
  static inline std::vector<std::pair<std::string, std::thread::id>> starts;  // csv, thread

  void start_networks(std::vector<NetworkStart>& to_start) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& start : to_start)
      starts.emplace_back(start.csv_path, std::this_thread::get_id());
  }
  NetworkThroughputResult finish_network(qit::InferRunner&, const std::string& network,
                                         const std::string&, const std::string&, double, double,
                                         const std::atomic<bool>&) override {
    return {15, 15, network, 0, 0, 3};
  }

 private:
  static inline std::mutex mutex;
};

TEST_F(PcieThroughputTest, EveryModulesToolStartsInOneLoop) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  StartThreadsTester::starts.clear();
  const auto records = run<StartThreadsTester>();
  ASSERT_EQ(StartThreadsTester::starts.size(), 4u);
  // Both modules' send runs, then both recv runs; one thread starts each network's pair.
  const auto& starts = StartThreadsTester::starts;
  EXPECT_THAT((std::vector<std::string>{starts[0].first, starts[1].first}),
              ::testing::UnorderedElementsAre(csv_name("0000:01:00.0", kSendNetwork),
                                              csv_name("0000:02:00.0", kSendNetwork)));
  EXPECT_THAT((std::vector<std::string>{starts[2].first, starts[3].first}),
              ::testing::UnorderedElementsAre(csv_name("0000:01:00.0", kRecvNetwork),
                                              csv_name("0000:02:00.0", kRecvNetwork)));
  EXPECT_EQ(StartThreadsTester::starts[0].second, StartThreadsTester::starts[1].second);
  EXPECT_EQ(StartThreadsTester::starts[2].second, StartThreadsTester::starts[3].second);
  EXPECT_TRUE(passed_);
}

// Runs that start at given offsets per device and measurement, to judge the overlap rule.
class OffsetRunsTester : public PcieThroughputTester {
 public:
  using PcieThroughputTester::PcieThroughputTester;
  // Start of each run of a device, in the order the device makes them; the last one repeats.
  static inline std::map<std::string, std::vector<double>> starts;
  static inline std::map<std::string, int> runs;

  void start_networks(std::vector<NetworkStart>&) override {}
  NetworkThroughputResult finish_network(qit::InferRunner&, const std::string& network,
                                         const std::string& device_id, const std::string&, double,
                                         double, const std::atomic<bool>&) override {
    const auto& device_starts = starts.at(device_id);
    int made = 0;
    {
      std::lock_guard<std::mutex> lock(runs_mutex);
      made = runs[device_id]++;
    }
    const double start = device_starts[std::min<std::size_t>(made, device_starts.size() - 1)];
    return {15, 15, network, start, start, 3};
  }

 private:
  static inline std::mutex runs_mutex;
};

struct OverlapCase {
  const char* name;
  std::vector<double> first_starts, second_starts;
  int runs_per_device;
  const char* description;  // empty: passes
};

void PrintTo(const OverlapCase& row, std::ostream* out) {
  *out << row.name;
}

class Overlap : public PcieThroughputTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlap, RunsMustLoadTheHostTogether) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto& c = GetParam();
  OffsetRunsTester::starts = {{"0000:01:00.0", c.first_starts}, {"0000:02:00.0", c.second_starts}};
  OffsetRunsTester::runs.clear();
  const auto records = run<OffsetRunsTester>();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record->fail_description, c.description);
    EXPECT_EQ(record->pass_fail, std::string(c.description).empty() ? "Pass" : "Fail");
  }
  EXPECT_EQ(OffsetRunsTester::runs["0000:01:00.0"], c.runs_per_device);
  EXPECT_EQ(OffsetRunsTester::runs["0000:02:00.0"], c.runs_per_device);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Overlap,
    ::testing::Values(
        // 15 + 15 over the same three seconds: 30 together.
        OverlapCase{"Together", {0}, {0}, 2, ""},
        // 90 over 4.4 seconds: 20.5.
        OverlapCase{"WithinTheTolerance", {0}, {1.4}, 2, ""},
        // Overlapping enough, but 90 over 5 seconds is 18: the time apart is charged to the host.
        OverlapCase{"OverlappingButApartFails",
                    {0},
                    {2},
                    2,
                    "send rate is too low: 18.000000 < 20.000000 and recv rate is too low: "
                    "18.000000 < 20.000000"},
        // The send network's first measurement: one after the other; the second one overlaps.
        OverlapCase{"SerialOnceThenTogether", {0, 10}, {3, 10}, 3, ""},
        OverlapCase{"SerialTwice",
                    {0, 10},
                    {3, 13},
                    4,
                    "the modules' runs of loopback128_128_512_2ch_downscale_x256_no_seq.qnf did "
                    "not overlap: 0.00 s of 3.00 s together, 1.00 s needed"},
        OverlapCase{"MostlyApartTwice",
                    {0},
                    {2.2},
                    4,
                    "the modules' runs of loopback128_128_512_2ch_downscale_x256_no_seq.qnf did "
                    "not overlap: 0.80 s of 3.00 s together, 1.00 s needed"}),
    [](const auto& row) { return std::string(row.param.name); });

struct SpanCase {
  const char* name;
  std::vector<std::pair<double, double>> runs;  // start, seconds; each at 10 per second
  double common;
  float combined;
};

void PrintTo(const SpanCase& row, std::ostream* out) {
  *out << row.name;
}

class Spans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(Spans, GiveTheCommonTimeAndTheCombinedRate) {
  std::vector<NetworkThroughputResult> runs;
  for (const auto& [start, seconds] : GetParam().runs)
    runs.push_back({10, 10, "n", start, start, seconds});
  EXPECT_DOUBLE_EQ(common_seconds(runs), GetParam().common);
  EXPECT_FLOAT_EQ(combined_rate(runs, &NetworkThroughputResult::send), GetParam().combined);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Spans,
    ::testing::Values(SpanCase{"Together", {{5, 3}, {5, 3}}, 3, 20},
                      // 60 units over four seconds, though each run alone reports 10 per second.
                      SpanCase{"OneSecondApart", {{0, 3}, {1, 3}}, 2, 15},
                      SpanCase{"OneAfterTheOther", {{0, 3}, {3, 3}}, 0, 10},
                      SpanCase{"Apart", {{0, 3}, {10, 3}}, 0, 60.0f / 13},
                      SpanCase{"RunWithoutSecondsIsLeftOut", {{0, 3}, {7, 0}}, 3, 10},
                      SpanCase{"NoRun", {}, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CombinedRate, SpansTheWholeIntervalInWhichEachRunStarted) {
  // Each run started somewhere within its second: the runs may have taken four seconds, and
  // surely ran together only for two.
  const std::vector<NetworkThroughputResult> runs = {{12, 0, "n", 0, 1, 3}, {12, 0, "n", 0, 1, 3}};
  EXPECT_FLOAT_EQ(combined_rate(runs, &NetworkThroughputResult::send), 18);
  EXPECT_DOUBLE_EQ(common_seconds(runs), 2);
  // A run alone took its own seconds, whenever it started.
  EXPECT_FLOAT_EQ(combined_rate({runs[0]}, &NetworkThroughputResult::send), 12);
}

TEST(ThroughputCsvSeconds, ReadsTheColumnWhenThereIsOne) {
  EXPECT_EQ(throughput_csv_seconds("fps,send_rate,recv_rate,frames,seconds", "1,2,3,4,2.997"),
            2.997);
  EXPECT_EQ(throughput_csv_seconds("recv_rate,send_rate", "1,2"), std::nullopt);
  EXPECT_EQ(throughput_csv_seconds("send_rate,seconds", "1,soon"), std::nullopt);
  EXPECT_EQ(throughput_csv_seconds("send_rate,seconds", "1,inf"), std::nullopt);
  EXPECT_EQ(throughput_csv_seconds("send_rate,seconds", "1"), std::nullopt);
}

}  // namespace
