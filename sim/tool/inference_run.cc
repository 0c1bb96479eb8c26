#include "sim/tool/inference_run.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "sim/model/file_io.h"
#include "sim/model/link_health.h"
#include "sim/model/process.h"

namespace quarvelsim {
namespace fs = std::filesystem;

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();

}  // namespace

InferenceRun::InferenceRun(const ToolArgs& args, const Session& session,
                           const DeviceDescription& device, NetworkFile network,
                           const sigset_t& stop_signals, double created_at)
    : args_(args),
      session_(session),
      device_(device),
      network_(std::move(network)),
      store_(session, device),
      stop_signals_(stop_signals),
      network_file_name_(fs::path(args.network).filename().string()),
      created_at_(created_at),
      standalone_(standalone_rates(network_, device_)),
      retrained_(device_.faults.link_retrains_after_s
                     ? standalone_rates(network_,
                                        retrained(device_, *device_.faults.link_retrains_after_s))
                     : standalone_),
      retrain_at_(NEVER) {}

bool InferenceRun::acquire() {
  const long pid = ::getpid();
  const std::uint64_t pid_start = live_process_start(pid).value_or(0);
  bool busy = false;
  store_.update([&](DeviceState& state, double now) {
    if (state.load) {
      busy = true;
      return;
    }
    // Never quite now, so that the averages of the first report have a time to divide by.
    start_ = std::min(now - 1e-6, created_at_);
    // The link retrains once the module has carried enough load of the fault's networks: before
    // this run, or at a known time in it.
    if (const auto& retrain = device_.faults.link_retrains_after_s) {
      const double before = selected_load_s(state, retrain->network, now);
      if (before >= retrain->after_s)
        retrain_at_ = start_;
      else if (network_selected(retrain->network, network_file_name_))
        retrain_at_ = start_ + (retrain->after_s - before);
    }
    const LinkDemand demand = demand_of(retrain_at_ <= start_ ? retrained_ : standalone_);
    state.load = Load{network_file_name_, args_.mode, network_.power_w, pid,
                      pid_start,          start_,     demand.send_mbps, demand.recv_mbps};
  });
  if (busy) return false;
  last_ = start_;
  return true;
}

void InferenceRun::release() {
  const long pid = ::getpid();
  const double last = last_;
  try {
    store_.update([pid, last](DeviceState& state, double now) {
      // The load ended where this run's account of it ends, not when the tool got round to it.
      if (state.load && state.load->pid == pid) end_load(state, std::min(now, last));
    });
  } catch (const std::runtime_error&) {
    // The session is gone, and the load with it.
  }
}

int InferenceRun::wait_until(double until) {
  for (;;) {
    // Even when the run is behind its schedule it looks for a stop signal, with a zero timeout.
    const double remaining =
        std::max(0.0, session_.clock().real_seconds(until - session_.clock().now()));
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(remaining);
    timeout.tv_nsec = static_cast<long>((remaining - static_cast<double>(timeout.tv_sec)) * 1e9);
    const int signal_number = ::sigtimedwait(&stop_signals_, nullptr, &timeout);
    if (signal_number > 0) return signal_number;
    if (errno == EINTR) continue;
    if (remaining == 0 || errno != EAGAIN) return 0;
  }
}

std::vector<InferenceRun::OtherLoad> InferenceRun::other_loads() const {
  std::vector<OtherLoad> loads;
  for (const auto& other : session_.platform().devices) {
    if (other.location == device_.location) continue;
    const DeviceState state = DeviceStore(session_, other).read();
    if (state.load) {
      loads.push_back({state.load->started_at,
                       NEVER,
                       {state.load->send_demand_mbps, state.load->recv_demand_mbps}});
    }
    for (const auto& past : state.past_loads) {
      loads.push_back(
          {past.started_at, past.ended_at, {past.send_demand_mbps, past.recv_demand_mbps}});
    }
  }
  return loads;
}

namespace {

// The parent process and the start time (clock ticks since boot) of a live process.
std::optional<std::pair<long, std::uint64_t>> parent_and_start(long pid) {
  const auto content = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!content) return std::nullopt;
  const auto close = content->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(content->substr(close + 1));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  if (!fields || state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skipped;
  for (int field = 5; field < 22; ++field) fields >> skipped;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return std::make_pair(parent, start);
}

std::string executable_of(const std::string& pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + pid + "/exe", error).string();
}

// Longest real time a tool that ends waits for the tools started beside it to make their loads
// known, and how often it looks. A busy machine takes up to about a second from a tool's fork
// to its first action; a stop signal ends the wait at once.
constexpr double SIBLING_WAIT_REAL_S = 3;
constexpr long SIBLING_POLL_NS = 1'000'000;

}  // namespace

void InferenceRun::await_starting_siblings() const {
  const long self = ::getpid();
  const long parent = ::getppid();
  const auto own = parent_and_start(self);
  if (!own) return;
  const std::string own_exe = executable_of("self");
  // A sibling still between its fork and its exec is the parent's program yet.
  const std::string parent_exe = executable_of(std::to_string(parent));
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Tools started this long before this one can still be starting up while it ran.
  const double window_s = session_.clock().real_seconds(args_.time_to_run) + 2 * tick;
  const double oldest = static_cast<double>(own->second) - window_s / tick;

  timespec begun{};
  ::clock_gettime(CLOCK_MONOTONIC, &begun);
  for (;;) {
    std::set<long> loaded;
    for (const auto& other : session_.platform().devices) {
      const DeviceState state = DeviceStore(session_, other).read();
      if (state.load) loaded.insert(state.load->pid);
    }
    bool waiting = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::stol(name);
      if (pid == self || loaded.count(pid) != 0) continue;
      const auto sibling = parent_and_start(pid);
      if (!sibling || sibling->first != parent) continue;
      if (static_cast<double>(sibling->second) < oldest) continue;
      // A tool that has not made its load known yet, or a child of the same program still
      // between its fork and its exec: on a busy machine that step too can outlast a run. A
      // helper the program started long before is older than the window.
      const std::string exe = executable_of(name);
      if (exe == own_exe || exe == parent_exe) {
        waiting = true;
        break;
      }
    }
    if (!waiting) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const double waited = static_cast<double>(now.tv_sec - begun.tv_sec) +
                          static_cast<double>(now.tv_nsec - begun.tv_nsec) * 1e-9;
    if (waited >= SIBLING_WAIT_REAL_S) return;
    const timespec pause{0, SIBLING_POLL_NS};
    if (::sigtimedwait(&stop_signals_, nullptr, &pause) > 0) return;
  }
}

void InferenceRun::account(double now) {
  if (now <= last_) return;
  const double factor = store_.update().throttled ? device_.throttle_factor : 1;
  if (!throttling_.empty() && throttling_.back().factor == factor) {
    throttling_.back().to = now;
  } else {
    throttling_.push_back({last_, now, factor});
  }
  last_ = now;
  integrate();
}

void InferenceRun::integrate() {
  const double now = last_;
  const std::vector<OtherLoad> others = other_loads();
  // The other loads change only where one starts or ends: the share is constant in between.
  std::vector<double> cuts;
  for (const auto& span : throttling_) cuts.insert(cuts.end(), {span.from, span.to});
  if (retrain_at_ > start_ && retrain_at_ < now) cuts.push_back(retrain_at_);
  for (const auto& other : others) {
    for (const double at : {other.from, other.to}) {
      if (at > start_ && at < now) cuts.push_back(at);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  frames_ = sent_mbit_ = received_mbit_ = 0;
  auto span = throttling_.begin();
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    const double dt = cuts[i] - cuts[i - 1];
    if (dt <= 0) continue;
    const double middle = (cuts[i] + cuts[i - 1]) / 2;
    while (span->to < middle) ++span;
    std::vector<LinkDemand> overlapping;
    for (const auto& other : others) {
      if (other.from <= middle && middle < other.to) overlapping.push_back(other.demand);
    }
    // The rates of the link as it was trained at the time.
    const InferenceRates& alone = middle >= retrain_at_ ? retrained_ : standalone_;
    const double seconds =
        host_share(demand_of(alone), overlapping, session_.platform().host) * span->factor * dt;
    frames_ += alone.fps * seconds;
    sent_mbit_ += alone.send_mbps * seconds;
    received_mbit_ += alone.recv_mbps * seconds;
  }
}

void InferenceRun::report(double now) {
  const double elapsed = now - start_;
  std::printf(
      "[quarvelrtcli] %s %s %.0f s, average since the start: FPS: %.2f, send_rate: %.2f Mbit/s, "
      "recv_rate: %.2f Mbit/s\n",
      device_.location.c_str(), network_file_name_.c_str(), std::floor(elapsed), frames_ / elapsed,
      sent_mbit_ / elapsed, received_mbit_ / elapsed);
  std::fflush(stdout);
}

bool InferenceRun::write_csv(double now) {
  if (!args_.csv) return true;
  const double elapsed = now - start_;
  const double per_second = elapsed > 0 ? 1 / elapsed : 0;
  // Written aside and renamed, so that a reader never sees half a file; the name aside is the
  // process's own, so that two tools given the same CSV name never write into one file.
  const std::string partial = *args_.csv + "." + std::to_string(::getpid()) + ".partial";
  {
    std::ofstream file(partial, std::ios::trunc);
    char row[256];
    std::snprintf(row, sizeof row, "%.2f,%.2f,%.2f,%.0f,%.3f\n", frames_ * per_second,
                  sent_mbit_ * per_second, received_mbit_ * per_second, std::floor(frames_),
                  elapsed);
    file << "fps,send_rate,recv_rate,frames,seconds\n" << row;
    if (!file) {
      file.close();
      std::error_code ignored;
      fs::remove(partial, ignored);
      return false;
    }
  }
  std::error_code error;
  fs::rename(partial, *args_.csv, error);
  if (error) fs::remove(partial, error);
  return !error;
}

RunOutcome InferenceRun::run() {
  if (!acquire()) {
    std::fprintf(stderr, "quarvelrtcli: device %s is busy with another network\n",
                 device_.location.c_str());
    return {1, 0};
  }
  const Faults& faults = device_.faults;
  // The run's time of a fault that applies to this network, or never.
  const auto fault_time = [this](const std::optional<ToolFault>& fault) {
    return fault && fault->applies_to(args_.network) ? start_ + fault->after_s : NEVER;
  };
  const double exit_at = fault_time(faults.tool_exits_after_s);
  // A tool that is going to fail never gets as far as reporting a frame rate.
  const bool reports = exit_at == NEVER;
  const double end = start_ + args_.time_to_run;
  double closed_streams_at = fault_time(faults.tool_log_closed_streams_after_s);
  double next_report = start_ + 1;

  std::printf("[quarvelrtcli] running %s on %s (%s) for %g seconds\n", args_.network.c_str(),
              device_.location.c_str(), args_.mode.c_str(), args_.time_to_run);
  std::fflush(stdout);

  RunOutcome outcome;
  try {
    // A reader looking soon after the start finds a frame rate already.
    const double first = std::min(session_.clock().now(), end);
    account(first);
    if (reports) {
      report(first);
      if (!write_csv(first)) throw std::runtime_error("cannot write the CSV file " + *args_.csv);
    }
    next_report = start_ + std::floor(first - start_) + 1;
    for (;;) {
      const int signal_number =
          wait_until(std::min({end, next_report, exit_at, closed_streams_at}));
      // A run whose time is up ends there, however late the tool wakes up to it.
      const double now = std::min(session_.clock().now(), end);
      account(now);
      if (signal_number != 0) {
        outcome.signal = signal_number;
        break;
      }
      if (now >= exit_at) {
        release();
        std::fprintf(stderr, "[quarvelrtcli] error: lost the connection to device %s\n",
                     device_.location.c_str());
        return {1, 0};
      }
      if (now >= closed_streams_at) {
        std::printf("[quarvelrtcli] error: device %s closed streams unexpectedly\n",
                    device_.location.c_str());
        std::fflush(stdout);
        closed_streams_at = NEVER;
      }
      if (now >= end) {
        // Tools started beside this one date their loads from their own start, but make them
        // known only once they are up: a run closed before then would keep the share of the
        // host they took from it.
        await_starting_siblings();
        integrate();
        break;
      }
      if (now >= next_report) {
        if (reports) report(now);
        if (reports && !write_csv(now))
          throw std::runtime_error("cannot write the CSV file " + *args_.csv);
        next_report = start_ + std::floor(now - start_) + 1;
      }
    }
    release();
    const double now = std::max(last_, start_ + 1e-9);
    if (reports) {
      if (!write_csv(now)) throw std::runtime_error("cannot write the CSV file " + *args_.csv);
      const double elapsed = now - start_;
      std::printf("[quarvelrtcli] %s %s finished after %.1f s. Total FPS: %.2f\n",
                  device_.location.c_str(), network_file_name_.c_str(), elapsed, frames_ / elapsed);
      std::fflush(stdout);
    }
  } catch (const std::runtime_error& e) {
    release();
    std::fprintf(stderr, "quarvelrtcli: %s\n", e.what());
    return {1, 0};
  }
  return outcome;
}

}  // namespace quarvelsim
