/*
 * Converts a module's remembered state to JSON text and back, and ends a running load. The two
 * conversions mirror each other key by key, so a field added to one has to be added to the other
 * or it is lost at the next rewrite. end_load moves a load out of `load` into the history and the
 * per-network totals, which then travel through the same text. Reading accepts text without the
 * load history, the totals or a load's demands, and requires the other keys.
 */
#include "sim/model/device_state.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quarvelsim {

using nlohmann::json;

namespace {
// Bounds the history, and with it the text that is rewritten. The totals in load_s_by_network are
// kept apart and lose nothing when an old entry is dropped.
constexpr std::size_t KEPT_PAST_LOADS = 64;
}  // namespace

// Returns at once when no load is running, so a second call neither adds an entry nor counts the
// time twice.
void end_load(DeviceState& state, double at) {
  if (!state.load) return;
  // This refers into the optional itself, so the reset has to stay the last step; after it `l`
  // would dangle.
  const Load& l = *state.load;
  state.past_loads.push_back({l.started_at, at, l.send_demand_mbps, l.recv_demand_mbps});
  // A load from 10 to 25 adds 15 to its network, and a later one of 5 seconds makes that 20. A
  // network seen for the first time starts from 0, and an end before the start adds 0 instead of
  // taking time away.
  state.load_s_by_network[l.network] += std::max(0.0, at - l.started_at);
  // Each call adds one entry, so dropping one is enough to hold the limit: the 65th pushes out the
  // oldest.
  if (state.past_loads.size() > KEPT_PAST_LOADS) state.past_loads.erase(state.past_loads.begin());
  state.load.reset();
}

std::string to_json(const DeviceState& state) {
  json out = {{"temperature_c", state.temperature_c},
              {"updated_at", state.updated_at},
              {"throttling", state.throttling},
              {"throttled", state.throttled},
              {"orange_latched", state.orange_latched},
              {"red_latched", state.red_latched},
              {"overcurrent_latched", state.overcurrent_latched},
              {"next_seq", state.next_seq},
              {"load", nullptr},
              {"alarm_fault_fired_for", nullptr},
              {"events", json::array()},
              {"past_loads", json::array()},
              {"load_s_by_network", state.load_s_by_network}};
  // Without a load the key keeps its null from above, which the reader needs because it looks the
  // key up with at().
  if (state.load) {
    const Load& l = *state.load;
    out["load"] = {{"network", l.network},
                   {"mode", l.mode},
                   {"power_w", l.power_w},
                   {"pid", l.pid},
                   {"pid_start", l.pid_start},
                   {"started_at", l.started_at},
                   {"send_demand_mbps", l.send_demand_mbps},
                   {"recv_demand_mbps", l.recv_demand_mbps}};
  }
  for (const auto& p : state.past_loads) {
    out["past_loads"].push_back({{"started_at", p.started_at},
                                 {"ended_at", p.ended_at},
                                 {"send_demand_mbps", p.send_demand_mbps},
                                 {"recv_demand_mbps", p.recv_demand_mbps}});
  }
  if (state.alarm_fault_fired_for) out["alarm_fault_fired_for"] = *state.alarm_fault_fired_for;
  for (const auto& e : state.events) {
    out["events"].push_back({{"seq", e.seq},
                             {"id", e.id},
                             {"zone", e.zone},
                             {"ts0", e.ts0},
                             {"ts1", e.ts1},
                             {"at", e.at}});
  }
  return out.dump(1) + "\n";
}

// Builds the state in a local, so a failure halfway hands nothing partial to the caller. Malformed
// or empty text, a missing required key and a value of the wrong type end in the same exception.
DeviceState device_state_from_json(const std::string& text) {
  try {
    const json in = json::parse(text);
    DeviceState state;
    state.temperature_c = in.at("temperature_c").get<double>();
    state.updated_at = in.at("updated_at").get<double>();
    state.throttling = in.at("throttling").get<bool>();
    state.throttled = in.at("throttled").get<bool>();
    state.orange_latched = in.at("orange_latched").get<bool>();
    state.red_latched = in.at("red_latched").get<bool>();
    state.overcurrent_latched = in.at("overcurrent_latched").get<bool>();
    state.next_seq = in.at("next_seq").get<std::uint64_t>();
    if (const json& l = in.at("load"); !l.is_null()) {
      // The values are matched to the members of Load by position, so their order must follow the
      // struct. A missing demand reads as 0.
      state.load = Load{l.at("network").get<std::string>(),     l.at("mode").get<std::string>(),
                        l.at("power_w").get<double>(),          l.at("pid").get<long>(),
                        l.at("pid_start").get<std::uint64_t>(), l.at("started_at").get<double>(),
                        l.value("send_demand_mbps", 0.0),       l.value("recv_demand_mbps", 0.0)};
    }
    for (const json& p : in.value("past_loads", json::array())) {
      state.past_loads.push_back(
          PastLoad{p.at("started_at").get<double>(), p.at("ended_at").get<double>(),
                   p.at("send_demand_mbps").get<double>(), p.at("recv_demand_mbps").get<double>()});
    }
    state.load_s_by_network = in.value("load_s_by_network", std::map<std::string, double>{});
    if (const json& f = in.at("alarm_fault_fired_for"); !f.is_null()) {
      state.alarm_fault_fired_for = f.get<double>();
    }
    for (const json& e : in.at("events")) {
      state.events.push_back(Event{e.at("seq").get<std::uint64_t>(), e.at("id").get<unsigned>(),
                                   e.at("zone").get<unsigned>(), e.at("ts0").get<float>(),
                                   e.at("ts1").get<float>(), e.at("at").get<double>()});
    }
    return state;
  } catch (const json::exception& e) {
    // Callers see a plain runtime_error and need not know the JSON library's exception types.
    throw std::runtime_error(std::string("corrupt device state: ") + e.what());
  }
}

}  // namespace quarvelsim
