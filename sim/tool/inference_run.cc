#include "sim/tool/inference_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "sim/model/process.h"

namespace quarvelsim {
namespace fs = std::filesystem;

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();

}  // namespace

InferenceRun::InferenceRun(const ToolArgs& args, const Session& session,
                           const DeviceDescription& device, NetworkFile network,
                           const sigset_t& stop_signals)
    : args_(args),
      session_(session),
      device_(device),
      network_(std::move(network)),
      store_(session, device),
      stop_signals_(stop_signals),
      network_file_name_(fs::path(args.network).filename().string()) {}

bool InferenceRun::acquire() {
  const long pid = ::getpid();
  const std::uint64_t pid_start = live_process_start(pid).value_or(0);
  bool busy = false;
  store_.update([&](DeviceState& state, double now) {
    if (state.load) {
      busy = true;
      return;
    }
    state.load = Load{network_file_name_, args_.mode, network_.power_w, pid, pid_start, now};
    start_ = now;
  });
  if (busy) return false;
  last_ = start_;
  return true;
}

void InferenceRun::release() {
  const long pid = ::getpid();
  try {
    store_.update([pid](DeviceState& state, double) {
      if (state.load && state.load->pid == pid) state.load.reset();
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

InferenceRates InferenceRun::current_rates() {
  const DeviceState state = store_.update();
  unsigned loaded = 0;
  for (const auto& other : session_.platform().devices) {
    if (other.location == device_.location ? state.load.has_value()
                                           : DeviceStore(session_, other).read().load.has_value()) {
      ++loaded;
    }
  }
  return inference_rates(network_, device_, session_.platform().host, loaded, state.throttled);
}

void InferenceRun::account(double now) {
  const InferenceRates rates = current_rates();
  const double dt = std::max(0.0, now - last_);
  frames_ += rates.fps * dt;
  sent_mbit_ += rates.send_mbps * dt;
  received_mbit_ += rates.recv_mbps * dt;
  last_ = now;
}

void InferenceRun::report(double now) {
  const double elapsed = now - start_;
  std::printf(
      "[quarvelrtcli] %s %s %.0f s: FPS: %.2f, send_rate: %.2f Mbit/s, recv_rate: %.2f Mbit/s\n",
      device_.location.c_str(), network_file_name_.c_str(), std::floor(elapsed), frames_ / elapsed,
      sent_mbit_ / elapsed, received_mbit_ / elapsed);
  std::fflush(stdout);
}

bool InferenceRun::write_csv(double now) {
  if (!args_.csv) return true;
  const double elapsed = now - start_;
  const double per_second = elapsed > 0 ? 1 / elapsed : 0;
  // Written aside and renamed, so that a reader never sees half a file.
  const std::string partial = *args_.csv + ".partial";
  {
    std::ofstream file(partial, std::ios::trunc);
    char row[256];
    std::snprintf(row, sizeof row, "%.2f,%.2f,%.2f,%.0f,%.1f\n", frames_ * per_second,
                  sent_mbit_ * per_second, received_mbit_ * per_second, std::floor(frames_),
                  elapsed);
    file << "fps,send_rate,recv_rate,frames,seconds\n" << row;
    if (!file) return false;
  }
  std::error_code error;
  fs::rename(partial, *args_.csv, error);
  return !error;
}

RunOutcome InferenceRun::run() {
  if (!acquire()) {
    std::fprintf(stderr, "quarvelrtcli: device %s is busy with another network\n",
                 device_.location.c_str());
    return {1, 0};
  }
  const Faults& faults = device_.faults;
  // A tool that is going to fail never gets as far as reporting a frame rate.
  const bool reports = !faults.tool_exits_after_s;
  const double end = start_ + args_.time_to_run;
  const double exit_at = faults.tool_exits_after_s ? start_ + *faults.tool_exits_after_s : NEVER;
  double closed_streams_at = faults.tool_log_closed_streams_after_s
                                 ? start_ + *faults.tool_log_closed_streams_after_s
                                 : NEVER;
  double next_report = start_ + 1;

  std::printf("[quarvelrtcli] running %s on %s (%s) for %g seconds\n", args_.network.c_str(),
              device_.location.c_str(), args_.mode.c_str(), args_.time_to_run);
  std::fflush(stdout);

  RunOutcome outcome;
  try {
    for (;;) {
      const int signal_number =
          wait_until(std::min({end, next_report, exit_at, closed_streams_at}));
      const double now = session_.clock().now();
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
      if (now >= end) break;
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
