/*
 * Measures the frame rate of the configured networks on a module, each for a 60-second window in
 * every inference mode, and can judge it against a table of reference rates. Each device's worker
 * reads its PCIe link, waits for the others at a shared barrier, then runs one network after
 * another and meets them again after each recorded run. Worker and observers share one DeviceRun,
 * whose flags end the loops early and whose locked result becomes the record. A worker that leaves
 * early must shut the barrier down first, or the others would wait for it.
 */
#include "testers/performance_tester.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "app/clock.h"
#include "app/errors.h"
#include "inference/infer_runner_monitor.h"
#include "inference/infer_runner_without_throttling.h"
#include "testers/test_catalogue.h"

namespace qit::PerformanceModel {

// There is no default case: the throw is reached only by a value outside the enumerators, such as
// one cast from an integer.
std::string to_string(ModelType model) {
  switch (model) {
    case basic:
      return "basic_model.qnf";
    case heavy_load:
      return "heavy_load.qnf";
  }
  throw std::invalid_argument("Unidentified model type");
}

}  // namespace qit::PerformanceModel

using qit::PerformanceModel::basic;
using qit::PerformanceModel::heavy_load;

// A row counts only when model, lanes, generation, host and device architecture all match exactly;
// there is no nearest match. A combination without a row is reported as not judged and does not
// fail the module.
const std::array<ReferenceNetwork, 16> reference_networks = {{
    {basic, 663, 3, 1, "QV100", "x64"},
    {basic, 1325, 3, 2, "QV100", "x64"},
    {basic, 1327, 3, 4, "QV100", "x64"},
    {basic, 1326, 3, 4, "QV100", "aarch64"},
    {heavy_load, 12, 3, 1, "QV100", "x64"},
    {heavy_load, 24, 3, 2, "QV100", "x64"},
    {heavy_load, 31, 3, 4, "QV100", "x64"},
    {heavy_load, 20, 3, 4, "QV100", "aarch64"},
    {basic, 501, 3, 1, "QV100L", "x64"},
    {basic, 251, 3, 2, "QV100L", "x64"},
    {basic, 502, 3, 4, "QV100L", "x64"},
    {basic, 412, 3, 4, "QV100L", "aarch64"},
    {heavy_load, 3, 3, 1, "QV100L", "x64"},
    {heavy_load, 6, 3, 2, "QV100L", "x64"},
    {heavy_load, 14, 3, 4, "QV100L", "x64"},
    {heavy_load, 9, 3, 4, "QV100L", "aarch64"},
}};

namespace {

// This program runs on x86-64 hosts.
const std::string HOST_ARCH = "x64";
// Length of one run's window, counted from just before the tool is started. The console line
// prints its duration from a separate constant, so the two must be changed together.
constexpr std::int64_t RUN_SECONDS = 60;
// The tool runs far longer than the window; the test stops it.
constexpr unsigned TOOL_TIME_TO_RUN = 1000;

// The network's file name without folders and without its last extension.
std::string tested_nn_of(const std::string& path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // taken as the name.
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a/b/net.v2.qnf" gives "net.v2".
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The status line's reading: kReadingsPerSample one-second samples averaged, as
// get_temperature gives them, taken one at a time so that a run whose test was ended meanwhile
// stops within a second. Empty when `stop` answered true first.
std::optional<qit::DeviceTemp> reading_unless(qit::Device& device, std::uint8_t samples,
                                              const std::function<bool()>& stop) {
  qit::DeviceTemp sum;
  for (std::uint8_t i = 0; i < samples; ++i) {
    // The pause lies between samples, so the first is taken at once. The stop check follows the
    // pause, so a test that ended during it causes no further device read.
    if (i > 0) qit::clock().sleep_for(1);
    if (stop()) return std::nullopt;
    const qit::DeviceTemp sample = device.get_temperature(1);
    // Dividing each sample before adding gives the mean directly: 40, 42, 44 and 46 add up as 10 +
    // 10.5 + 11 + 11.5 = 43.
    sum.ts0 += sample.ts0 / samples;
    sum.ts1 += sample.ts1 / samples;
    // Power and current are not averaged: the last sample's values stand.
    sum.power = sample.power;
    sum.current = sample.current;
    sum.device_id = sample.device_id;
    sum.has_power = sample.has_power;
  }
  sum.average = (sum.ts1 + sum.ts0) * 0.5f;
  return sum;
}

}  // namespace

// What one device's worker shares with its runner's observer and with the barrier's
// termination observer, which may still run after the worker has returned.
struct PerformanceTester::DeviceRun {
  std::atomic<bool> terminated = false;      // some device shut the barrier down
  std::atomic<bool> network_failed = false;  // the current run failed
  bool shut_barrier_down = false;            // this worker did; worker thread only
  std::int32_t generation = 0;
  std::uint32_t lanes = 0;
  float link_speed = 0;  // GT/s, as read

  // Leaves the description empty on purpose: run_all_tests_on_device fills an empty one with the
  // reason the whole test stopped.
  void fail() {
    std::lock_guard<std::mutex> lock(mutex);
    result.pass_fail = "Fail";
  }
  // Replaces any earlier description, unlike fail_rate, which adds to it.
  void fail(const std::string& description) {
    std::lock_guard<std::mutex> lock(mutex);
    result.pass_fail = "Fail";
    result.fail_description = description;
  }
  // A rate below its reference fails the module; every such run is named.
  void fail_rate(const std::string& description) {
    std::lock_guard<std::mutex> lock(mutex);
    result.pass_fail = "Fail";
    if (!result.fail_description.empty()) result.fail_description += "; ";
    result.fail_description += description;
  }
  void append(const PerformanceTestNetworkResult& run) {
    std::lock_guard<std::mutex> lock(mutex);
    result.networks.push_back(run);
  }
  // Returns a copy made under the lock, since an observer may still be writing to the result when
  // the worker builds its record.
  PerformanceTestResult snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return result;
  }
  std::string description() {
    std::lock_guard<std::mutex> lock(mutex);
    return result.fail_description;
  }

  std::mutex mutex;
  PerformanceTestResult result;
};

PerformanceTester::PerformanceTester(std::vector<qit::DeviceID> ids,
                                     const PerformanceConfig& performance_config,
                                     std::shared_ptr<IDeviceFactory> factory)
    : WorkerTester(std::move(ids), std::move(factory), WorkerOptions{/*in_step=*/true}),
      config(performance_config) {}

std::string PerformanceTester::name() const {
  return test_row(TestKind::performance).display_name;
}

std::string PerformanceTester::record_type() const {
  return test_row(TestKind::performance).record_type;
}

// Returns -1 when no row matches, which judge_rate tells apart by its sign. For example, basic on
// a QV100 with 4 lanes of generation 3 and an x64 host gives 1327.
int PerformanceTester::get_reference_fps(qit::PerformanceModel::ModelType model, int lanes,
                                         int generation, const std::string& host_arch,
                                         const std::string& device_arch) {
  for (const auto& row : reference_networks) {
    if (row.model_type == model && row.pcie_lanes == lanes && row.pcie_generation == generation &&
        row.host_arch == host_arch && row.device_arch == device_arch) {
      return row.fps;
    }
  }
  return -1;
}

PerformanceTestResult PerformanceTester::run_all_tests_on_device(qit::Device device) {
  const std::string id = device.id();
  auto state = std::make_shared<DeviceRun>();
  try {
    state->link_speed = device.get_pci_value(PciValue::current_link_speed);
    state->generation = pci_generation_of_speed(state->link_speed);
    // A negative reading is raised to 0 first, because converting a negative float to an unsigned
    // integer is undefined.
    state->lanes = static_cast<std::uint32_t>(
        std::max(0.0f, device.get_pci_value(PciValue::current_link_width)));
    state->result.device_id = id;
    state->result.pass_fail = "Pass";
    state->result.test_type = record_type();
    state->result.detected_generation = state->generation;
    state->result.detected_lanes = state->lanes;

    // Registered before the first wait, so a shutdown by another worker during that wait is
    // noticed. The result is marked failed before the flag is set: whoever sees terminated also
    // finds the record failed. The fields above are filled without the lock because no observer
    // exists yet.
    infer_sync->observe_termination([state] {
      state->fail();
      state->terminated = true;
    });
    console.print(id + " starting " + record_type());
    infer_sync->arrive_and_wait(nullptr);
    logger->trace("{} Starting for device ({})", record_type(), id);

    // Each module runs the networks of its own architecture: a host may hold several kinds.
    std::vector<PerformanceTestParameters> networks;
    for (const auto& entry : config.networks) {
      networks.push_back({get_object_path(device, "performance",
                                          qit::PerformanceModel::to_string(entry.model_type)),
                          entry.model_type});
    }
    // Every worker goes through modes and networks in the same order, which keeps the barrier
    // meetings of the modules on the same run.
    for (const auto mode : qit::InferMode::All) {
      for (const auto& entry : networks) {
        if (state->terminated) break;
        if (!run_network(device, entry, mode, state)) break;
      }
    }
  } catch (const std::exception& error) {
    // The others must not wait at the barrier for a worker that has left.
    if (!state->shut_barrier_down) abandon(id, nullptr, Leave::shut_down, error.what());
    throw;
  }
  PerformanceTestResult record = state->snapshot();
  // A module the test ended because another failed says which one.
  if (record.pass_fail == "Fail" && record.fail_description.empty()) {
    record.fail_description = stopped_because();
  }
  return record;
}

// Returns true once the run is in the record, even a failed one, and false when the test is over
// for this worker, in which case the run is not recorded.
bool PerformanceTester::run_network(qit::Device& device, const PerformanceTestParameters& entry,
                                    qit::InferMode mode, const std::shared_ptr<DeviceRun>& state) {
  const std::string id = device.id();
  // Acts once per worker, so the first cause is the one passed on, however many failures follow.
  auto shut_barrier_down = [&](const std::string& cause) {
    if (state->shut_barrier_down) return;
    state->shut_barrier_down = true;
    shut_down_because(id, cause);
  };

  console.clear();
  PerformanceTestNetworkResult run;
  run.tested_nn = tested_nn_of(entry.network);
  run.infer_mode = mode;
  run.reference_fps = get_reference_fps(entry.model_type, static_cast<int>(state->lanes),
                                        state->generation, HOST_ARCH, device.get_device_arch());

  // The flag outlives a single run, so it is cleared before the new runner can report anything.
  state->network_failed = false;
  auto runner = std::make_shared<qit::InferRunnerWithoutThrottling>(
      std::make_shared<qit::Device>(device), nullptr, mode);
  // The lambda holds its own references to the logger and the state, so a late event finds both
  // alive. It writes the description before raising network_failed, because the loop reads the
  // description as soon as it sees the flag.
  runner->observe([log = logger, state, id](qit::InferRunSubscriptionStatus status) {
    if (status == qit::NO_EVENT) return;
    log->info(
        "Inference Runner Observer for device ({}) updated running status to {}, declaring test "
        "as failure",
        id, static_cast<int>(status));
    state->fail(alarm_failure_text(status));
    state->network_failed = true;
  });
  qit::InferRunnerMonitor monitor(runner);

  const std::int64_t start = qit::clock().now_seconds();
  runner->run(entry.network, "", "", TOOL_TIME_TO_RUN);
  // A test ended by another module ends this run at once, not when its window is over.
  const auto ended = [&state] { return state->terminated || state->network_failed; };
  try {
    // The window is checked only between readings, so a run may last longer by up to one full
    // reading.
    while (qit::clock().now_seconds() - start < RUN_SECONDS && !state->terminated) {
      // The tool is told to run far beyond the window, so finding it stopped here is a failure and
      // not a normal end.
      if (!runner->is_running()) {
        throw InferFailed("Inference process stopped unexpectedly. See " +
                          runner->get_infer_output_path());
      }
      if (state->network_failed) {
        shut_barrier_down(state->description());
        break;
      }
      const auto reading = reading_unless(device, kReadingsPerSample, ended);
      if (reading) console.emit(id, reading->str());
    }
  } catch (const InferFailed& e) {
    logger->trace("[{}] caught exception: <{}>. Stopping {}", id, e.what(), entry.network);
    // The failure is recorded and the barrier shut down before the tool is stopped, so the other
    // modules need not wait for that stop.
    state->network_failed = true;
    state->fail(e.what());
    shut_barrier_down(e.what());
    runner->stop();
    return false;
  } catch (const std::exception& error) {
    // If this worker has already shut the barrier down it must not do so again. Setting the flag
    // afterwards likewise keeps the handler in run_all_tests_on_device from abandoning a second
    // time when the exception reaches it.
    abandon(id, runner.get(), state->shut_barrier_down ? Leave::stay : Leave::shut_down,
            error.what());
    state->shut_barrier_down = true;
    throw;
  }
  runner->stop();
  // An alarm that arrived while the tool was being stopped ends the test just the same.
  if (state->network_failed) shut_barrier_down(state->description());

  if (state->terminated) {
    logger->trace("[{}] performance test terminating {}", id, entry.network);
    return false;
  }

  run.measured_fps = monitor.get_infer_fps();
  run.status = !state->network_failed;
  // The tool writes a frame-rate line after every successful run: without one the run failed,
  // whatever rate it might have reached.
  if (monitor.is_infer_failed()) {
    run.status = false;
    state->fail("inference reported no frame rate. See " + runner->get_infer_output_path());
    shut_barrier_down(state->description());
  } else if (run.status) {
    // Only a run without an alarm and with a reported frame rate is judged.
    judge_rate(run, device.get_device_arch(), *state);
  }

  // The escape sequence moves the cursor to the start of the previous line, so this text is
  // written over it.
  console.print("\033[F" + id + " - Tested Network: " + run.tested_nn +
                ", Inference Mode: " + qit::InferMode::ToString(mode) +
                ", Duration: " + PERFORMANCE_TEST_INFER_DURATION_SECONDS_STR +
                " sec, Measured FPS: " + std::to_string(run.measured_fps) + "\n");
  infer_sync->arrive_and_wait(nullptr);
  state->append(run);
  return true;
}

// Without a configured ratio nothing is judged and the run stays as it was measured. A missing
// reference only leaves a note in the judgement; status and module result are untouched.
void PerformanceTester::judge_rate(PerformanceTestNetworkResult& run,
                                   const std::string& device_arch, DeviceRun& state) const {
  if (!config.minimum_fps_ratio) return;
  const double ratio = *config.minimum_fps_ratio;
  const std::string mode = qit::InferMode::ToString(run.infer_mode);
  if (run.reference_fps < 0) {
    run.judgement = fmt::format("not judged: no reference for {} on {} x{}, {} host ({}, {})",
                                device_arch, pci_generation_text(state.link_speed), state.lanes,
                                HOST_ARCH, run.tested_nn, mode);
    return;
  }
  // Reaching the limit exactly passes. With a ratio of 0.9 and a reference of 1327 the limit is
  // 1194.3, so 1194 fails and 1195 passes.
  if (run.measured_fps < ratio * run.reference_fps) {
    run.judgement = fmt::format("measured {} FPS is below {} x reference {} FPS ({}, {})",
                                run.measured_fps, ratio, run.reference_fps, run.tested_nn, mode);
    // A low rate fails the run and the module but does not shut the barrier down: the remaining
    // networks still run, and each low one adds its text to the description.
    run.status = false;
    state.fail_rate(run.judgement);
    return;
  }
  run.judgement = fmt::format("measured {} FPS is at least {} x reference {} FPS ({}, {})",
                              run.measured_fps, ratio, run.reference_fps, run.tested_nn, mode);
}
