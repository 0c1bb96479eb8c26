#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvelsim {

/// A network running on a module, put there by one inference tool process.
struct Load {
  std::string network;          // file name, e.g. "57.qnf"
  std::string mode;             // "hw_only" or "streaming"
  double power_w = 0;           // the network's power draw at 25 C
  long pid = 0;                 // the tool's process
  std::uint64_t pid_start = 0;  // its start time, so that a reused pid is not taken for it
  double started_at = 0;        // virtual time
  // What it asks of the host's PCIe, in Mbit/s per direction (see rates.h).
  double send_demand_mbps = 0;
  double recv_demand_mbps = 0;
};

/// A load that has ended, kept so that the other modules' tools can share the host's PCIe
/// budget exactly over the time they overlapped with it.
struct PastLoad {
  double started_at = 0;
  double ended_at = 0;
  double send_demand_mbps = 0;
  double recv_demand_mbps = 0;
};

/// An alarm the module raised, waiting for the runtimes that listen to it.
struct Event {
  std::uint64_t seq = 0;
  unsigned id = 0;    // notification id
  unsigned zone = 0;  // temperature zone for id 1
  float ts0 = 0;
  float ts1 = 0;
  double at = 0;  // virtual time
};

/// What a module remembers between two looks at it. Shared by every process of a session.
struct DeviceState {
  double temperature_c = 25;
  double updated_at = 0;   // virtual time the physics was last advanced to
  bool throttling = true;  // the throttling switch
  bool throttled = false;  // throttling is holding power down right now
  std::optional<Load> load;
  bool orange_latched = false;
  bool red_latched = false;
  bool overcurrent_latched = false;
  std::optional<double> alarm_fault_fired_for;  // started_at of the load the alarm fault fired for
  std::vector<Event> events;                    // the most recent alarms, oldest first
  std::uint64_t next_seq = 1;
  std::vector<PastLoad> past_loads;  // the most recent ended loads, oldest first
  // Virtual seconds of every ended load, by network file name: what the link has carried.
  std::map<std::string, double> load_s_by_network;
};

/// Takes the load off the module, remembering it as ended at virtual time `at`.
void end_load(DeviceState& state, double at);

std::string to_json(const DeviceState& state);
/// Raises std::runtime_error on text that is no device state.
DeviceState device_state_from_json(const std::string& text);

}  // namespace quarvelsim
