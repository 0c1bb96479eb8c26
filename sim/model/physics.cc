/*
 * Moves a module's temperature forward in virtual time and raises alarms on the way. Each step of
 * advance takes the power from power_w, moves the temperature towards the level that power leads
 * to, and lets check_alarms update the throttling flag and the latches. That flag feeds into the
 * power of the next step, so the order within a step matters. idle_state gives the starting point
 * without any alarms.
 */
#include "sim/model/physics.h"

#include <algorithm>
#include <cmath>

namespace quarvelsim {
namespace {

constexpr double LEAKAGE_REFERENCE_C = 25;
// Throttling lets go this far below the orange threshold, so it does not chatter.
constexpr double THROTTLE_HYSTERESIS_C = 2;
// Older events are dropped beyond this number, but next_seq goes on counting, so a sequence number
// is not used twice.
constexpr std::size_t KEPT_EVENTS = 64;

void raise(DeviceState& state, unsigned id, unsigned zone, double at) {
  Event event;
  event.seq = state.next_seq++;
  event.id = id;
  event.zone = zone;
  event.ts0 = static_cast<float>(state.temperature_c - SENSOR_OFFSET_C);
  event.ts1 = static_cast<float>(state.temperature_c + SENSOR_OFFSET_C);
  event.at = at;
  state.events.push_back(event);
  if (state.events.size() > KEPT_EVENTS) state.events.erase(state.events.begin());
}

// Latches `latched` on an upward crossing (raising the alarm once) and re-arms below.
void watch_threshold(DeviceState& state, bool above, bool& latched, unsigned id, unsigned zone,
                     double at) {
  // Staying above the threshold for many steps raises one alarm; another needs a step below it
  // first.
  if (above && !latched) {
    latched = true;
    raise(state, id, zone, at);
  } else if (!above) {
    latched = false;
  }
}

// An event name other than these four raises nothing.
void raise_alarm_fault(DeviceState& state, const AlarmFault& fault, double at) {
  if (fault.event == "overcurrent") raise(state, OVERCURRENT_ALARM, 0, at);
  if (fault.event == "red_temperature") raise(state, TEMPERATURE_ALARM, ZONE_RED, at);
  if (fault.event == "orange_temperature") raise(state, TEMPERATURE_ALARM, ZONE_ORANGE, at);
  if (fault.event == "other") raise(state, OTHER_ALARM, 0, at);
}

void check_alarms(DeviceState& state, const DeviceDescription& device, double at) {
  const double t = state.temperature_c;
  // With orange at 80, throttling starts at 80, holds at 79 and lets go at 78. This comes before
  // the overcurrent test because power_w reads the flag.
  state.throttled =
      state.throttling &&
      (state.throttled ? t > device.orange_c - THROTTLE_HYSTERESIS_C : t >= device.orange_c);
  watch_threshold(state, t >= device.orange_c, state.orange_latched, TEMPERATURE_ALARM, ZONE_ORANGE,
                  at);
  watch_threshold(state, t >= device.red_c, state.red_latched, TEMPERATURE_ALARM, ZONE_RED, at);
  // Watts over volts give amperes. Without a load this is false, so ending a load re-arms the
  // alarm.
  const bool overcurrent =
      state.load && power_w(device, state) / SUPPLY_VOLTAGE > device.overcurrent_a;
  watch_threshold(state, overcurrent, state.overcurrent_latched, OVERCURRENT_ALARM, 0, at);

  const auto& fault = device.faults.alarm;
  // The start time stands for the load, so the fault fires once for each. An empty optional
  // differs from any time, which lets the first load through.
  if (fault && state.load && state.alarm_fault_fired_for != state.load->started_at &&
      (fault->network.empty() || fault->network == state.load->network) &&
      at >= state.load->started_at + fault->after_s) {
    state.alarm_fault_fired_for = state.load->started_at;
    raise_alarm_fault(state, *fault, at);
  }
}

}  // namespace

double power_w(const DeviceDescription& device, const DeviceState& state) {
  const double base = state.load ? state.load->power_w : device.idle_power_w;
  const double power = base + device.leakage_w_per_c * (state.temperature_c - LEAKAGE_REFERENCE_C);
  // The factor scales base and leakage together. Below 25 C the leakage term is negative, and the
  // limit keeps the draw from dropping under 0.
  return std::max(0.0, state.throttled ? power * device.throttle_factor : power);
}

double settled_temperature(const DeviceDescription& device, std::optional<double> network_power_w) {
  // T = ambient + theta * (P + leakage * (T - 25)), solved for T.
  const double p = network_power_w.value_or(device.idle_power_w);
  // Must stay below 1, or heating and leakage drive each other without settling. With ambient 40,
  // theta 5, leakage 0.02 and 4 W it is 0.1, and the result is 57.5 / 0.9, about 63.9 C.
  // Throttling is not considered.
  const double feedback = device.theta_c_per_w * device.leakage_w_per_c;
  return (device.ambient_c + device.theta_c_per_w * p - feedback * LEAKAGE_REFERENCE_C) /
         (1 - feedback);
}

DeviceState idle_state(const DeviceDescription& device, double now) {
  DeviceState state;
  state.temperature_c = settled_temperature(device, std::nullopt);
  state.updated_at = now;
  // Sets the latches and the throttling flag for the starting temperature; they stay set when the
  // events are cleared, so the next advance does not raise the same alarms.
  check_alarms(state, device, now);
  state.events.clear();  // a module that starts out hot has not crossed anything
  return state;
}

void advance(DeviceState& state, const DeviceDescription& device, double now) {
  // Power depends on temperature (leakage, throttling), so the exact first-order update is
  // applied over steps short against tau, with the power held for each step.
  const double max_step = std::min(0.5, device.tau_s / 50);
  // Catches what changed since the last step, such as a new load, and is the only work done when
  // no time has passed.
  check_alarms(state, device, state.updated_at);
  while (state.updated_at < now) {
    const double h = std::min(max_step, now - state.updated_at);
    const double target = device.ambient_c + device.theta_c_per_w * power_w(device, state);
    // Exact for constant power: the gap to the target shrinks to about 37% over one tau_s.
    state.temperature_c = target + (state.temperature_c - target) * std::exp(-h / device.tau_s);
    // A shortened last step lands on `now` itself, so rounding cannot leave a tiny remainder to
    // loop over.
    state.updated_at = h < max_step ? now : state.updated_at + h;
    check_alarms(state, device, state.updated_at);
  }
}

}  // namespace quarvelsim
