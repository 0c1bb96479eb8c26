#pragma once

#include "sim/model/description.h"
#include "sim/model/device_state.h"

namespace quarvelsim {

/// Notification ids and temperature zones as the runtime delivers them.
inline constexpr unsigned TEMPERATURE_ALARM = 1;
inline constexpr unsigned OTHER_ALARM = 2;
inline constexpr unsigned OVERCURRENT_ALARM = 3;
inline constexpr unsigned ZONE_ORANGE = 1;
inline constexpr unsigned ZONE_RED = 2;

/// The supply rail: current = power / SUPPLY_VOLTAGE.
inline constexpr double SUPPLY_VOLTAGE = 3.3;
/// The two die sensors sit this far below and above the die temperature.
inline constexpr double SENSOR_OFFSET_C = 0.15;
/// Half the peak-to-peak noise of a temperature and of a power reading.
inline constexpr double SENSOR_NOISE_C = 0.02;
inline constexpr double POWER_NOISE_W = 0.004;

/// Watts the module draws in `state` (idle or its network, leakage, throttling).
double power_w(const DeviceDescription& device, const DeviceState& state);

/// Die temperature the module settles at with a constant network power (at 25 C) and no
/// throttling; `network_power_w` absent means idle.
double settled_temperature(const DeviceDescription& device, std::optional<double> network_power_w);

/// The state of a module that has been idle long enough to settle, at virtual time `now`.
DeviceState idle_state(const DeviceDescription& device, double now);

/// Advances the die temperature to virtual time `now` and records every alarm the module raises
/// on the way: temperature zones and over-current on upward crossings (each once until it drops
/// back below), and the description's alarm fault.
void advance(DeviceState& state, const DeviceDescription& device, double now);

}  // namespace quarvelsim
