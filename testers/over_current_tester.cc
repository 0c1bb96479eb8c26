/*
 * Loads the devices with a series of networks while throttling is off, and records how each
 * network ended and what was measured. A device's worker runs run_overcurrent_test, which calls
 * climb per network until it returns false. Workers meet at infer_sync before a network's load and
 * again after it, and the barrier's progress step rewrites the summaries on disk. DeviceProgress
 * carries a status from the notification thread to the worker, while finals_ carries ended records
 * to whichever thread writes the summaries next. Workers write into the result that run stores, so
 * run has to come first.
 */
#include "testers/over_current_tester.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "app/clock.h"
#include "app/errors.h"
#include "app/string_format.h"
#include "inference/infer_runner_without_throttling.h"
#include "reports/html_summary.h"
#include "reports/json_summary.h"
#include "testers/test_catalogue.h"

namespace {

const std::string PLATFORM_CRASHED = "Platform crashed";

// The exit event starts as a crash and is replaced only once the network has ended, so a record
// written before the load already tells the right story if nothing can be written afterwards.
NetworkOverCurrentResult network_at_start(const std::string& network) {
  return NetworkOverCurrentResult{network, 0, 0, 0, false, CRASH_EVENT};
}

std::vector<std::shared_ptr<TestDetails>>::iterator find_record(Result& result,
                                                                const std::string& device_id) {
  return std::find_if(result.tests.begin(), result.tests.end(), [&](const auto& record) {
    return record && record->test_type == test_row(TestKind::overcurrent).record_type &&
           record->device_id == device_id;
  });
}

}  // namespace

// What the status handler shares with the device's task. The handler runs on the runtime's
// notification thread and may still be called after the task has moved on, so it holds its
// own handle and writes only under `mutex`.
struct OverCurrentTester::DeviceProgress {
  std::mutex mutex;
  // Atomic because climb's sampling loop polls it without taking the mutex.
  std::atomic<bool> event_raised{false};  // once up, the ladder ends for the device
  int network_number = -1;                // the network whose status counts; -1: none
  NetworkOverCurrentResult network;
  std::string error_description;
};

OverCurrentTester::OverCurrentTester(std::vector<qit::DeviceID> ids,
                                     std::shared_ptr<IDeviceFactory> factory)
    : WorkerTester(std::move(ids), std::move(factory),
                   WorkerOptions{/*in_step=*/true, /*needs_ina231=*/true}) {}

std::string OverCurrentTester::name() const {
  return test_row(TestKind::overcurrent).display_name;
}

std::string OverCurrentTester::record_type() const {
  return test_row(TestKind::overcurrent).record_type;
}

// The result pointer and the progress callback are both in place before the base run starts, since
// the callback dereferences the pointer as soon as the barrier first completes.
bool OverCurrentTester::run(Result& result) {
  interim_result_ = &result;
  infer_sync->observe_progress(
      [this](quarvelrt::SubscriberDataList arrived) { write_interim(arrived); });
  return Tester::run(result);
}

void OverCurrentTester::write_interim(const quarvelrt::SubscriberDataList& arrived) {
  // Two paths lead here: the barrier's progress step and a worker whose device has just failed.
  // Without the lock they could change the result and write the same files at once.
  std::lock_guard<std::mutex> lock(interim_mutex_);
  // A summary that cannot be written ends the run, whichever module's worker meets it.
  try {
    write_interim_summaries(*interim_result_, arrived);
  } catch (const std::exception& error) {
    // The type matters: run_overcurrent_test rethrows a RunError, whereas another exception would
    // be booked as a failure of that one device.
    throw RunError(error.what());
  }
}

bool OverCurrentTester::should_stop(long start, bool event_raised) const {
  // With a start of 1000 and the window of 110, this is false at 1109 and true from 1110 on.
  return event_raised || qit::clock().now_seconds() - start >= network_window;
}

// A protection event counts as a pass for the network, because the module reacted to the load; any
// other status fails it. Measurements in the result are left untouched. NO_EVENT would end up as
// unknown here, so the caller filters it out first.
void OverCurrentTester::on_infer_status_changed(qit::InferRunSubscriptionStatus status,
                                                const std::string& device_id,
                                                NetworkOverCurrentResult& result) {
  if (status == qit::OVERCURRENT) {
    result.exit_event = OVERCURRENT_EVENT;
    result.pass_nn = true;
  } else if (status == qit::OVERTEMPERATURE) {
    result.exit_event = OVERTEMPERATURE_EVENT;
    result.pass_nn = true;
  } else {
    result.exit_event = UNKNOWN_EVENT;
    result.pass_nn = false;
  }
  logger->trace(string_format("%s OverCurrent Test, finished with %s event", device_id.c_str(),
                              result.exit_event.c_str()));
}

OverCurrentTestResult OverCurrentTester::run_overcurrent_test(qit::Device device) {
  qit::InferRunnerWithoutThrottling runner(std::make_shared<qit::Device>(device), nullptr,
                                           qit::InferMode::hw_only);
  const std::string id = device.id();
  OverCurrentTestResult record = first_record(device);
  record.pass_fail = "Pass";

  console.print(id + " starting " + name());
  // Declared outside the try so that the handlers can see whether the tool still runs and whether
  // the barrier was already left.
  Ladder ladder{std::make_shared<DeviceProgress>()};
  try {
    for (std::size_t number = 0; number < overcurrent_networks.size(); ++number) {
      if (!climb(device, runner, number, ladder, record)) break;
    }
  } catch (const RunError&) {
    // A device that already left through end_ladder must not be taken off the barrier a second
    // time, hence the choice between stay and for_good.
    abandon(id, ladder.tool_running ? &runner : nullptr,
            ladder.left_barrier ? Leave::stay : Leave::for_good);
    throw;
  } catch (const std::exception& error) {
    logger->trace("[{}] caught exception: <{}>. Leaving the over-current ladder", id, error.what());
    // This device's ladder ends here with the error as its cause; the others climb on, and
    // neither wait for it nor run beside its tool.
    if (ladder.tool_running) abandon(id, &runner, Leave::stay);
    ladder.tool_running = false;
    mark_failed(record, error.what());
    keep_final(record);
    if (!ladder.left_barrier) abandon(id, nullptr, Leave::for_good);
    // The summary on disk names the cause at once, not only once the others have ended.
    write_interim({});
  }
  return record;
}

// Stores a copy, so later changes to the worker's record do not reach the summary writer. Each
// call makes a new object, which lets write_interim_summaries recognise by pointer a record it has
// already put in place.
void OverCurrentTester::keep_final(const OverCurrentTestResult& record) {
  std::lock_guard<std::mutex> lock(finals_mutex_);
  finals_[record.device_id] = std::make_shared<OverCurrentTestResult>(record);
}

bool OverCurrentTester::climb(qit::Device& device, qit::InferRunnerWithoutThrottling& runner,
                              std::size_t number, Ladder& ladder, OverCurrentTestResult& record) {
  const std::string id = device.id();
  const std::string& network_name = overcurrent_networks[number];
  const auto progress = ladder.progress;
  {
    // Set before the handler for this network is registered. A late status from network 0 that
    // arrives once the number is 1 no longer matches and is dropped.
    std::lock_guard<std::mutex> lock(progress->mutex);
    progress->network = network_at_start(network_name);
    progress->network_number = static_cast<int>(number);
  }
  // First of the network's two meetings. The data handed in still says crash, and the progress
  // step gets it to disk before this device's tool is started.
  infer_sync->arrive_and_wait(
      std::make_shared<NetworkFinishedData>(network_at_start(network_name), id));

  runner.observe([this, progress, number, id](qit::InferRunSubscriptionStatus status) {
    if (status == qit::NO_EVENT) return;
    std::lock_guard<std::mutex> lock(progress->mutex);
    // The first status of the network counts; later ones and late ones change nothing.
    if (progress->event_raised || progress->network_number != static_cast<int>(number)) {
      return;
    }
    on_infer_status_changed(status, id, progress->network);
    // "occured": the report's fixed text, which readers of the summaries match.
    progress->error_description =
        string_format("Test completed as %s event occured", progress->network.exit_event.c_str());
    // Raised last, after the event and its text are filled in. The worker reads those two under
    // the mutex.
    progress->event_raised = true;
  });

  const std::string started =
      string_format("%s started inference on network %s", id.c_str(), network_name.c_str());
  logger->trace(started);
  console.print(started);

  // Taken before the tool starts, so the tool's start-up time counts towards the window.
  const long start = static_cast<long>(qit::clock().now_seconds());
  runner.run(get_object_path(device, "overcurrent", network_name), "", "",
             static_cast<unsigned>(time_to_run));
  // Set only after run has returned; if starting raises, the handlers pass no runner to abandon.
  ladder.tool_running = true;

  // The tool is told to run longer than the window: ending before that is a failure.
  auto tool_ended_early = [&] {
    // A tool gone after 5 s ended early, since 5 is below 120; one that ends at 120 s did not.
    return !runner.is_running() && qit::clock().now_seconds() - start < time_to_run;
  };
  std::optional<qit::DeviceTemp> last;
  bool tool_died = false;
  while (!should_stop(start, progress->event_raised)) {
    if (tool_ended_early()) {
      tool_died = true;
      break;
    }
    last = device.get_temperature(kReadingsPerSample);
    console.emit(id, last->str());
  }
  // The tool may have died during the last reading, after the loop's own check. A raised event
  // takes precedence over that.
  if (!tool_died && !progress->event_raised) tool_died = tool_ended_early();

  NetworkOverCurrentResult measured = network_at_start(network_name);
  if (last) {  // no sample when the network ended before the first one
    // Negative current or power readings are recorded as zero; the temperature is kept as read.
    measured.measured_current = std::max(0.0f, last->current);
    measured.measured_power = std::max(0.0f, last->power);
    measured.measured_tj = last->average;
  }

  std::optional<qit::DeviceTemp> stabilized;
  // Has to be read before the stop, while the network still loads the chip. It appears only in the
  // finish line, not in the recorded measurements.
  if (!progress->event_raised && !tool_died) {
    logger->trace("Taking stabilized measurements");
    stabilized = device.get_temperature(kReadingsPerSample);
  }
  runner.stop();
  ladder.tool_running = false;

  // After stop no status reaches the handler: whatever arrived until now is settled here.
  std::unique_lock<std::mutex> lock(progress->mutex);
  // From here on the handler rejects any status for this network, so the values copied below are
  // final.
  progress->network_number = -1;
  const bool event = progress->event_raised;
  measured.exit_event = progress->network.exit_event;
  measured.pass_nn = progress->network.pass_nn;
  if (event) record.error_description = progress->error_description;
  // Released before end_ladder, which waits at the barrier and would otherwise keep the handler
  // blocked for that long.
  lock.unlock();

  // Checked before tool_died, so a status that arrived by the stop decides the outcome even if the
  // tool was also found dead.
  if (event) {
    end_ladder(id, measured, ladder, record,
               string_format("%s OverCurrent Test, finished due to a raised event", id.c_str()));
    return false;
  }
  if (tool_died) {
    measured.exit_event = UNKNOWN_EVENT;
    measured.pass_nn = false;
    record.pass_fail = "Fail";
    record.fail_description =
        "Inference process stopped unexpectedly. See " + runner.get_infer_output_path();
    logger->trace("[{}] {}", id, record.fail_description);
    end_ladder(id, measured, ladder, record, "[" + id + "] Fail: " + record.fail_description);
    return false;
  }

  measured.exit_event = SUCCESS_EVENT;
  measured.pass_nn = true;
  const std::string finished = string_format(
      "%s network %s finished", stabilized ? stabilized->str().c_str() : "", network_name.c_str());
  logger->trace(finished);
  console.set_const_buffer(id, finished);
  record.network_results.push_back(measured);
  // On the last network, number 5 of 0 to 5, the record has to be in finals_ before the barrier,
  // or that step's summary would still show the crash entry.
  if (number + 1 == overcurrent_networks.size()) keep_final(record);
  // Second meeting of the network. The null entry fails the cast in write_interim_summaries and is
  // skipped there, yet the step still writes out new finals.
  infer_sync->arrive_and_wait(nullptr);
  return true;
}

void OverCurrentTester::end_ladder(const std::string& id, const NetworkOverCurrentResult& network,
                                   Ladder& ladder, OverCurrentTestResult& record,
                                   const std::string& end_line) {
  console.set_const_buffer(id, end_line);
  record.network_results.push_back(network);
  keep_final(record);
  // Stands in for the closing arrival that devices still climbing make in climb, so the step stays
  // balanced. Only afterwards is the device removed from later steps. The record is already in
  // finals_, so the data handed in here is skipped by the writer.
  infer_sync->arrive_and_wait(std::make_shared<NetworkFinishedData>(network, id));
  ladder.left_barrier = true;  // also when leaving raises the interim step's error
  infer_sync->remove_one();
}

// Runs with interim_mutex_ held by write_interim. Final records go in first, then the networks
// just handed in for devices that are still climbing.
void OverCurrentTester::write_interim_summaries(Result& result,
                                                const quarvelrt::SubscriberDataList& arrived) {
  const auto elapsed = static_cast<float>(qit::clock().now_seconds() - start_time);
  auto& lines = result.generic_info.tests_summary;
  auto summary_line = [&](const std::string& device_id) {
    return std::find_if(lines.begin(), lines.end(), [&](const TestSummary& summary) {
      return summary.test_name == name() && summary.pcie_location == device_id;
    });
  };
  // A module that has ended its ladder shows its own outcome, not a crash.
  std::map<std::string, std::shared_ptr<OverCurrentTestResult>> finals;
  {
    std::lock_guard<std::mutex> lock(finals_mutex_);
    // Copying the map keeps finals_mutex_ free during the file writing, so other workers can store
    // their outcome meanwhile.
    finals = finals_;
  }
  for (const auto& [device_id, final_record] : finals) {
    auto found = find_record(result, device_id);
    if (found == result.tests.end()) {
      result.tests.push_back(final_record);
      lines.push_back(TestSummary{device_id, final_record->pass_fail, elapsed, name()});
      continue;
    }
    // The same pointer means an earlier step already installed this record and its summary line,
    // whose duration then stays as it was.
    if (found->get() == final_record.get()) continue;
    *found = final_record;
    auto line = summary_line(device_id);
    if (line != lines.end()) {
      line->pass_fail = final_record->pass_fail;
      line->test_duration = elapsed;
    }
  }
  for (const auto& data : arrived) {
    const auto* finished = dynamic_cast<const NetworkFinishedData*>(data.get());
    if (finished == nullptr || finals.count(finished->device_id) != 0) continue;
    auto found = find_record(result, finished->device_id);
    if (found == result.tests.end()) {
      auto placeholder = std::make_shared<OverCurrentTestResult>();
      placeholder->device_id = finished->device_id;
      placeholder->fail_description = PLATFORM_CRASHED;
      placeholder->pass_fail = "Fail";
      placeholder->test_type = record_type();
      placeholder->network_results = {finished->network_result};
      placeholder->error_description = PLATFORM_CRASHED;
      result.tests.push_back(placeholder);
      lines.push_back(TestSummary{finished->device_id, "Fail", elapsed, name()});
    } else if (auto* record = dynamic_cast<OverCurrentTestResult*>(found->get())) {
      // Replaces the whole list: while 96.qnf is starting, the interim record shows only that
      // network, not 67.qnf and 77.qnf before it. The full list comes with the final record.
      record->network_results = {finished->network_result};
      auto line = summary_line(finished->device_id);
      if (line != lines.end()) line->test_duration = elapsed;
    }
  }
  logger->trace("creating temporary json and html summaries");
  create_json_summary(result);
  create_html_summary(false);
}

// Records that already have an entry in the result are swapped in place; the others go to results
// for the base class to collect. That keeps a device from being listed twice.
bool OverCurrentTester::collect(Result& result) {
  logger->trace("collecting all promises");
  bool replaced_passed = true;
  await_workers([&](OverCurrentTestResult finished) {
    auto record = std::make_shared<OverCurrentTestResult>(std::move(finished));
    auto found = find_record(result, record->device_id);
    if (found == result.tests.end()) {
      logger->trace("pushing new result");
      results.push_back(record);
      return;
    }
    logger->trace("updating existing result");
    *found = record;
    auto& lines = result.generic_info.tests_summary;
    auto line = std::find_if(lines.begin(), lines.end(), [&](const TestSummary& summary) {
      return summary.test_name == name() && summary.pcie_location == record->device_id;
    });
    if (line != lines.end()) {
      line->pass_fail = record->pass_fail;
      line->test_duration = static_cast<float>(qit::clock().now_seconds() - start_time);
    }
    // A failed device fails the test also when its record took a placeholder's place.
    if (record->pass_fail != "Pass") replaced_passed = false;
  });
  // Called before the two outcomes are combined, so the base collection also runs when a replaced
  // record has failed.
  const bool rest_passed = Tester::collect(result);
  return replaced_passed && rest_passed;
}
