/*
 * Turns successive readings of PCIe error totals and link state into per-test differences, then
 * judges them against limits. The first test_starting takes a baseline of every module; each
 * test_ended reads again, stores the difference from the previous reading in watches_ and makes
 * the new reading the next baseline. After the tests, run builds one record per module from those
 * stored differences without reading the hardware again. The judging itself is done by free
 * functions that depend only on their arguments.
 */
#include "testers/pcie_link_health_tester.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/clock.h"
#include "testers/test_catalogue.h"

namespace {

// Errors counted between two readings of a total. A total that went down was reset (the
// function was reset or removed and found again): what it shows now was counted since.
std::optional<std::uint64_t> counted(const std::optional<std::uint64_t>& before,
                                     const std::optional<std::uint64_t>& after) {
  // A total missing at either end gives no count rather than zero, which lets record_of tell "no
  // errors" from "not known".
  if (!before || !after) return std::nullopt;
  // From 10 to 13 counts 3; from 10 to 2 counts 2.
  return *after >= *before ? *after - *before : *after;
}

AerDelta counted(const qit::AerCounts& before, const qit::AerCounts& after) {
  return {counted(before.correctable, after.correctable), counted(before.nonfatal, after.nonfatal),
          counted(before.fatal, after.fatal)};
}

std::string errors(std::uint64_t count, const char* kind) {
  return fmt::format("{} {} error{}", count, kind, count == 1 ? "" : "s");
}

// The rate with as many decimals as it takes to read above the limit it exceeds.
std::string rate_text(double rate, double limit) {
  // With a limit of 10, a rate of 10.04 would read "10.0" at one decimal, which seems within the
  // limit, so two are used and it reads "10.04". Four decimals are the most shown.
  for (int digits = 1; digits < 4; ++digits) {
    const std::string text = fmt::format("{:.{}f}", rate, digits);
    if (std::stod(text) > limit) return text;
  }
  return fmt::format("{:.4f}", rate);
}

void judge_place(std::vector<std::string>& failures, const AerDelta& delta,
                 const std::string& place, const LinkHealthTestRun& run,
                 const LinkHealthParameters& limits) {
  const std::string during = " at " + place + " during the " + run.test_name;
  // An unknown count is treated as zero here, so missing counters alone cannot fail a module.
  if (delta.fatal.value_or(0) > 0) failures.push_back(errors(*delta.fatal, "fatal") + during);
  if (delta.nonfatal.value_or(0) > 0)
    failures.push_back(errors(*delta.nonfatal, "non-fatal") + during);
  if (delta.correctable.value_or(0) > 0) {
    // A burst in a short test is judged over a minute, not blown up to a rate it never had.
    const double rate = static_cast<double>(*delta.correctable) / std::max(run.minutes, 1.0);
    // 30 errors in half a minute are judged as 30 per minute, not 60; over two minutes they are
    // 15. A rate equal to the limit still passes.
    if (rate > limits.max_correctable_per_minute) {
      failures.push_back(fmt::format("{}{} ({} per minute of load, limit {:g})",
                                     errors(*delta.correctable, "correctable"), during,
                                     rate_text(rate, limits.max_correctable_per_minute),
                                     limits.max_correctable_per_minute));
    }
  }
}

bool dropped(const qit::LinkState& before, const qit::LinkState& after) {
  // Both ends must be known for a comparison, so a speed or width that became unreadable is no
  // drop, and neither is a link that got faster or wider.
  const bool slower = before.speed_gts && after.speed_gts && *after.speed_gts < *before.speed_gts;
  const bool narrower = before.width && after.width && *after.width < *before.width;
  return slower || narrower;
}

// What was counted during `run`, for the console: every count that is not zero and a link that
// changed; empty when there is nothing to say.
std::string counted_text(const LinkHealthTestRun& run, const std::string& device,
                         const std::optional<std::string>& port) {
  // Unlike judge_place, this applies no limit: correctable errors are listed even when their rate
  // is acceptable.
  std::vector<std::string> parts;
  const auto place = [&](const AerDelta& delta, const std::string& where) {
    if (delta.fatal.value_or(0) > 0) parts.push_back(errors(*delta.fatal, "fatal") + where);
    if (delta.nonfatal.value_or(0) > 0)
      parts.push_back(errors(*delta.nonfatal, "non-fatal") + where);
    if (delta.correctable.value_or(0) > 0)
      parts.push_back(errors(*delta.correctable, "correctable") + where);
  };
  place(run.module, " at " + device);
  if (run.port && port) place(*run.port, " at port " + *port);
  // Comparing the texts also catches a link that trained up or became unknown, which is worth a
  // line on the console but is no failure.
  if (link_text(run.before) != link_text(run.after))
    parts.push_back("link " + link_text(run.before) + " -> " + link_text(run.after));
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

}  // namespace

std::string link_text(const qit::LinkState& link) {
  std::string speed = "unknown";
  if (link.speed_text) {
    speed = *link.speed_text;
    // "8.0 GT/s PCIe" as "8.0 GT/s"; older kernels write "8 GT/s" alone.
    if (const auto end = speed.find("GT/s"); end != std::string::npos) speed.resize(end + 4);
  }
  // A link with nothing read gives "unknown x?".
  return speed + " x" + (link.width ? std::to_string(*link.width) : std::string("?"));
}

std::vector<std::string> link_health_failures(const std::vector<LinkHealthTestRun>& tests,
                                              const std::string& device,
                                              const std::optional<std::string>& port,
                                              const LinkHealthParameters& limits) {
  std::vector<std::string> failures;
  // Within one test the order is module errors, port errors, then a link drop; at each place fatal
  // errors come before non-fatal and correctable ones.
  for (const auto& run : tests) {
    judge_place(failures, run.module, device, run, limits);
    if (run.port && port) judge_place(failures, *run.port, "port " + *port, run, limits);
    if (dropped(run.before, run.after)) {
      failures.push_back("link dropped from " + link_text(run.before) + " to " +
                         link_text(run.after) + " during the " + run.test_name);
    }
  }
  return failures;
}

// An empty `read` is replaced by the default reader, so read_ can be called later without a check.
PcieLinkHealthTester::PcieLinkHealthTester(std::vector<qit::DeviceID> ids,
                                           LinkHealthParameters parameters,
                                           std::shared_ptr<IDeviceFactory> factory, Reader read)
    : Tester(std::move(ids), std::move(factory)),
      parameters_(parameters),
      read_(read ? std::move(read) : Reader([](const std::string& location) {
        return qit::read_link_health(location);
      })) {}

std::string PcieLinkHealthTester::name() const {
  return test_row(TestKind::pcie_link_health).display_name;
}

void PcieLinkHealthTester::look_at_every_module_first() {
  start_time = qit::clock().now_seconds();
  logger->info("{} started", name());
  for (const auto& id : device_ids) {
    const std::string location = id.str();
    const qit::LinkHealth health = read_(location);
    // Either the module or its port having a counter is enough to keep the "not available" message
    // away.
    const bool port_counts = health.port && health.port->counts.any();
    if (!health.counts.any() && !port_counts) {
      logger->info("[{}] {}: error counters not available", location, name());
    }
    logger->trace("[{}] link {} before the first test", location, link_text(health.link));
    // The same reading serves as both first and last: first stays as it is from here on, while
    // last moves forward after each test.
    watches_[location] = Watch{health, health, {}};
  }
}

void PcieLinkHealthTester::test_starting(const std::string&) {
  // An empty map marks the first test. Later starts take no new reading, so errors that occur
  // between two tests are counted in the second one.
  if (watches_.empty()) look_at_every_module_first();
  // Taken after the first look, so the time spent reading the modules does not count as load.
  test_started_at_ = qit::clock().now();
}

void PcieLinkHealthTester::test_ended(const std::string& test) {
  // The difference is in seconds, so 90 gives 1.5 minutes; a clock that stepped back gives 0
  // instead of a negative duration.
  const double minutes = std::max(0.0, qit::clock().now() - test_started_at_) / 60;
  for (auto& [location, watch] : watches_) {
    const qit::LinkHealth now = read_(location);
    LinkHealthTestRun run;
    run.test_name = test;
    run.minutes = minutes;
    run.module = counted(watch.last.counts, now.counts);
    // Only the same port, seen at both ends of the test, has counts of this test.
    if (watch.last.port && now.port && watch.last.port->location == now.port->location)
      run.port = counted(watch.last.port->counts, now.port->counts);
    run.before = watch.last.link;
    run.after = now.link;
    const std::optional<std::string> port =
        watch.first.port ? std::optional<std::string>(watch.first.port->location) : std::nullopt;
    if (const std::string text = counted_text(run, location, port); !text.empty()) {
      logger->info("[{}] {} during the {}: {}", location, name(), test, text);
    }
    // The run is moved from here, so the console text has to be built before this.
    watch.tests.push_back(std::move(run));
    // Without this step the next test would count the same errors again: totals of 5, 8 and 9 must
    // give 3 and then 1.
    watch.last = now;
  }
}

std::shared_ptr<LinkHealthTestResult> PcieLinkHealthTester::record_of(
    const std::string& location) const {
  auto record = std::make_shared<LinkHealthTestResult>();
  record->device_id = location;
  record->test_type = test_row(TestKind::pcie_link_health).record_type;
  record->test_parameters = parameters_;
  const auto found = watches_.find(location);
  if (found == watches_.end()) {
    // Never looked at: the run ended before its first test.
    record->counters = "not available";
    record->pass_fail = "Pass";
    return record;
  }
  const Watch& watch = found->second;
  if (watch.first.port) record->port = watch.first.port->location;
  record->tests = watch.tests;

  // Every total that had to be read for a count, and how many of them were.
  std::size_t wanted = 0, known = 0;
  // Used for the module and for its port, adding three wanted totals each time and one known total
  // for each count that is present.
  const auto tally = [&](const AerDelta& delta) {
    for (const auto* count : {&delta.correctable, &delta.nonfatal, &delta.fatal}) {
      ++wanted;
      if (*count) ++known;
    }
  };
  for (const auto& run : watch.tests) {
    tally(run.module);
    // A known port without counts for this test still adds three wanted totals. With all three of
    // the module's known, that makes 3 of 6, "partly available".
    if (record->port) tally(run.port.value_or(AerDelta{}));
  }
  // With no finished test there are no differences to tally, so the first look alone decides
  // whether counters exist.
  if (watch.tests.empty()) {
    const bool any =
        watch.first.counts.any() || (watch.first.port && watch.first.port->counts.any());
    record->counters = any ? "available" : "not available";
  } else {
    // Zero has to be tested first, since it is also less than `wanted` and would otherwise read as
    // partly available.
    record->counters = known == 0       ? "not available"
                       : known < wanted ? "partly available"
                                        : "available";
  }

  const auto failures = link_health_failures(watch.tests, location, record->port, parameters_);
  record->pass_fail = failures.empty() ? "Pass" : "Fail";
  record->fail_description = join(failures);
  return record;
}

bool PcieLinkHealthTester::run(Result& result) {
  // If modules were looked at, start_time already holds the moment of that first look and must not
  // be overwritten.
  if (watches_.empty()) start_time = qit::clock().now_seconds();
  for (const auto& id : device_ids) {
    const auto record = record_of(id.str());
    if (record->pass_fail != "Pass") {
      logger->warn("[{}] {} failed: {}", record->device_id, name(), record->fail_description);
    } else if (record->counters == "partly available") {
      // "not available" was said at the first look already.
      logger->info("[{}] {}: error counters {}", record->device_id, name(), record->counters);
    }
    // Every record has to be in results before collect is called below to get the overall verdict.
    results.push_back(record);
  }
  const bool passed = collect(result);
  logger->info("{} {}", name(), passed ? "passed" : "failed");
  return passed;
}

// Builds the record from the stored looks, as run does; the device supplies only its id.
void PcieLinkHealthTester::run_single_device(qit::Device device, bool) {
  results.push_back(record_of(device.id()));
}
