/*
 * Checks the thermal and power model by driving a device state through virtual time and reading
 * back its temperature, power and recorded events. A test builds a description, takes a settled
 * idle state from it, sets a load by hand and calls advance with later and later times. Events
 * pile up in the state across calls, so the expected counts are totals since the idle state was
 * made. The thresholds in the description decide which effects can show, and several tests push
 * them out of reach to isolate one behaviour.
 */
#include "sim/model/physics.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quarvelsim {
namespace {

// The start time matters for over-current and alarm-fault events, which are timed from it. Tests
// that look only at temperature can leave it at 0, even when they attach the load later.
Load load_of(double power_w, const std::string& network = "n.qnf", double started_at = 0) {
  Load load;
  load.network = network;
  load.power_w = power_w;
  load.started_at = started_at;
  return load;
}

// A module hot enough to reach its thresholds under load.
DeviceDescription hot_module() {
  // With a 6 W load this module heads for about 67 C, above both thresholds, so alarms and
  // throttling come into play. The 100 A limit equals 330 W and keeps over-current out of the way
  // unless a test lowers it.
  DeviceDescription device;
  device.location = "0000:01:00.0";
  device.orange_c = 55;
  device.red_c = 60;
  device.overcurrent_a = 100;
  device.tau_s = 60;
  return device;
}

// An absent network power stands for an idle module. GoogleTest finds PrintTo through the argument
// type and prints the row's name in failure messages instead of its raw bytes.
struct SettleCase {
  const char* name;
  double theta;
  double tau;
  std::optional<double> network_power;
  friend void PrintTo(const SettleCase& row, std::ostream* out) { *out << row.name; }
};

class SettleTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleTest, SettlesAtAmbientPlusThetaTimesPowerWithinFiveTau) {
  DeviceDescription device = hot_module();
  // Thresholds this high keep throttling from holding the temperature down, which
  // settled_temperature leaves out of its prediction.
  device.orange_c = device.red_c = 1000;
  device.theta_c_per_w = GetParam().theta;
  device.tau_s = GetParam().tau;
  DeviceState state = idle_state(device, 0);
  state.temperature_c = device.ambient_c;  // start cold
  if (GetParam().network_power) state.load = load_of(*GetParam().network_power);
  // After five time constants about 0.7% (e^-5) of the starting gap is left, leakage aside. For 5
  // C/W and 7.8 W the gap is 39 C, so about 0.26 C remains, inside the 0.5 tolerance.
  advance(state, device, 5 * device.tau_s);
  const double expected = device.ambient_c + device.theta_c_per_w * power_w(device, state);
  EXPECT_NEAR(state.temperature_c, expected, 0.5);
  EXPECT_NEAR(state.temperature_c, settled_temperature(device, GetParam().network_power), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Rows, SettleTest,
                         ::testing::Values(SettleCase{"Idle", 5, 60, std::nullopt},
                                           SettleCase{"LightNetwork", 5, 60, 1.5},
                                           SettleCase{"HeavyNetwork", 5, 60, 7.8},
                                           SettleCase{"FastCooling", 2, 10, 6.0},
                                           SettleCase{"PoorCooling", 9, 300, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default host's cooling, as the settled-temperature prediction sees it: samples every 5 s
// of a module heating under the hottest thermal network, fitted to Tj - T0 = Tc (1 - exp(-t/tau))
// over the time constants real modules show.
TEST(PhysicsTest, DefaultCoolingHasATimeConstantThePredictionFits) {
  const DeviceDescription device = parse_description("").devices.at(0);
  DeviceState state = idle_state(device, 0);
  // Throttling would change the power partway through, and the rise would no longer follow the
  // single exponential fitted below.
  state.throttling = false;
  state.load = load_of(6.0);
  std::vector<double> rise;
  const double t0 = state.temperature_c;
  // The first pass advances to the time the state already has and records a rise of zero. Sample i
  // therefore belongs to t = 5 * i, which both fitting loops rely on.
  for (double t = 0; t <= 1440; t += 5) {
    advance(state, device, t);
    rise.push_back(state.temperature_c - t0);
  }
  double best_error = INFINITY, best_tau = 0, best_charge = 0;
  // Grid search over whole seconds. For a fixed tau the model is linear in its amplitude, so the
  // best amplitude has a closed form and only tau has to be searched.
  for (double tau = 200; tau <= 3000; ++tau) {
    double fy = 0, ff = 0;
    for (std::size_t i = 0; i < rise.size(); ++i) {
      const double f = 1 - std::exp(-5.0 * static_cast<double>(i) / tau);
      fy += f * rise[i];
      ff += f * f;
    }
    // Least-squares amplitude, the sum of f * y over the sum of f * f. The divisor is positive
    // because f is above zero for every sample after the first.
    const double charge = fy / ff;
    double error = 0;
    for (std::size_t i = 0; i < rise.size(); ++i) {
      const double f = 1 - std::exp(-5.0 * static_cast<double>(i) / tau);
      error += (charge * f - rise[i]) * (charge * f - rise[i]);
    }
    if (error < best_error) {
      best_error = error;
      best_tau = tau;
      best_charge = charge;
    }
  }
  // Leakage feeds part of the temperature back into the power: the die settles slower.
  const double effective_tau = device.tau_s / (1 - device.theta_c_per_w * device.leakage_w_per_c);
  // A best value at either end of the grid would mean that the error was still falling there and
  // no real minimum was found.
  EXPECT_GT(best_tau, 200);
  EXPECT_LT(best_tau, 3000);
  EXPECT_NEAR(best_tau, effective_tau, effective_tau * 0.02);
  EXPECT_NEAR(t0 + best_charge, settled_temperature(device, 6.0), 0.5);
}

// Both states start as identical copies. One takes a single step of 100 s, the other a hundred
// steps of 1 s; the tight tolerance rules out an integration whose error depends on how often
// advance is called.
TEST(PhysicsTest, SteppingInSmallOrLargeIntervalsGivesTheSameTemperature) {
  const DeviceDescription device = hot_module();
  DeviceState coarse = idle_state(device, 0);
  coarse.load = load_of(4);
  DeviceState fine = coarse;
  advance(coarse, device, 100);
  for (int t = 1; t <= 100; ++t) advance(fine, device, t);
  EXPECT_NEAR(coarse.temperature_c, fine.temperature_c, 1e-9);
}

TEST(PhysicsTest, CurrentIsPowerOverTheSupplyVoltage) {
  const DeviceDescription device = hot_module();
  DeviceState state = idle_state(device, 0);
  state.load = load_of(6.6);
  // Leakage is counted from 25 C, so at this temperature the network's 6.6 W is the whole draw,
  // and 6.6 / 3.3 gives 2.0 A.
  state.temperature_c = 25;  // no leakage
  EXPECT_DOUBLE_EQ(power_w(device, state), 6.6);
  EXPECT_DOUBLE_EQ(power_w(device, state) / SUPPLY_VOLTAGE, 2.0);
}

// Heats a module with `power` until `until`, one second at a time, recording each temperature
// alarm with the temperature of the step before it.
struct Crossing {
  unsigned zone;
  double before;
  double after;
};

// The state must already stand at `from`, since the first step goes to from + 1. Only events added
// during this call are returned, as earlier ones stay in the state. Two alarms raised in one step
// would share the same before and after temperatures.
std::vector<Crossing> heat(DeviceState& state, const DeviceDescription& device, double from,
                           double until) {
  std::vector<Crossing> crossings;
  for (double t = from + 1; t <= until; ++t) {
    const double before = state.temperature_c;
    const std::size_t seen = state.events.size();
    advance(state, device, t);
    for (std::size_t i = seen; i < state.events.size(); ++i) {
      if (state.events[i].id == TEMPERATURE_ALARM)
        crossings.push_back({state.events[i].zone, before, state.temperature_c});
    }
  }
  return crossings;
}

TEST(PhysicsTest, TemperatureAlarmsFireOnceWhenTheirThresholdIsCrossedUpward) {
  DeviceDescription device = hot_module();
  DeviceState state = idle_state(device, 0);
  state.throttling = false;
  state.load = load_of(6);  // settles near 67 C, above both thresholds
  const auto crossings = heat(state, device, 0, 600);
  ASSERT_EQ(crossings.size(), 2u);
  EXPECT_EQ(crossings[0].zone, ZONE_ORANGE);
  // The step before lies under the threshold and the step after on or over it, which pins the
  // alarm to the second in which the crossing happened.
  EXPECT_LT(crossings[0].before, device.orange_c);
  EXPECT_GE(crossings[0].after, device.orange_c);
  EXPECT_EQ(crossings[1].zone, ZONE_RED);
  EXPECT_LT(crossings[1].before, device.red_c);
  EXPECT_GE(crossings[1].after, device.red_c);
}

TEST(PhysicsTest, TemperatureAlarmBodyHoldsBothSensorsAtTheCrossing) {
  DeviceDescription device = hot_module();
  DeviceState state = idle_state(device, 0);
  state.throttling = false;
  state.load = load_of(6);
  // One long step ends near 67 C, yet the red event must carry the readings at its crossing: about
  // 59.85 and 60.15 for a threshold of 60.
  advance(state, device, 600);
  ASSERT_EQ(state.events.size(), 2u);
  const Event& red = state.events[1];
  EXPECT_EQ(red.zone, ZONE_RED);
  EXPECT_NEAR(red.ts0, device.red_c - SENSOR_OFFSET_C, 0.2);
  EXPECT_NEAR(red.ts1, device.red_c + SENSOR_OFFSET_C, 0.2);
  EXPECT_LT(red.ts0, red.ts1);
}

TEST(PhysicsTest, NoTemperatureAlarmBelowTheThresholds) {
  DeviceDescription device = hot_module();
  device.orange_c = 80;
  device.red_c = 90;
  DeviceState state = idle_state(device, 0);
  state.throttling = false;
  state.load = load_of(6);
  EXPECT_TRUE(heat(state, device, 0, 1200).empty());
}

TEST(PhysicsTest, AlarmRearmsOnlyAfterTheTemperatureDropsBackBelow) {
  DeviceDescription device = hot_module();
  DeviceState state = idle_state(device, 0);
  state.throttling = false;
  state.load = load_of(6);
  ASSERT_EQ(heat(state, device, 0, 600).size(), 2u);
  // Without a load the module falls back toward its idle temperature, passing both thresholds
  // downward.
  state.load.reset();
  EXPECT_TRUE(heat(state, device, 600, 1200).empty());  // cooling raises nothing
  // The second heating can raise both alarms again only if the module is below orange, and so
  // below red, by now.
  ASSERT_LT(state.temperature_c, device.orange_c);
  state.load = load_of(6);
  EXPECT_EQ(heat(state, device, 1200, 1800).size(), 2u);
}

TEST(PhysicsTest, ThrottlingHoldsAHotModuleNearOrangeAndCutsItsPower) {
  DeviceDescription device = hot_module();
  // Unthrottled, the module settles near 67 C, so red at 70 stays out of reach and only orange
  // matters here.
  device.red_c = 70;
  DeviceState throttled = idle_state(device, 0);
  throttled.load = load_of(6);
  DeviceState free_running = throttled;
  free_running.throttling = false;
  advance(throttled, device, 1200);
  advance(free_running, device, 1200);
  EXPECT_NEAR(free_running.temperature_c, settled_temperature(device, 6), 0.5);
  EXPECT_LT(throttled.temperature_c, device.orange_c + 1);
  EXPECT_GT(throttled.temperature_c, device.orange_c - 10);
  // Each power is taken at that module's own final temperature, so the cooler module also has less
  // leakage.
  EXPECT_LT(power_w(device, throttled), power_w(device, free_running));
}

TEST(PhysicsTest, OvercurrentAlarmFiresWhenALoadDrawsMoreThanTheLimit) {
  DeviceDescription device = hot_module();
  device.orange_c = device.red_c = 1000;
  device.overcurrent_a = 2.0;  // 6.6 W
  DeviceState state = idle_state(device, 0);
  // 6.0 W is about 1.8 A, and the 0.6 W left below the limit has to cover leakage as the module
  // warms.
  state.load = load_of(6.0);
  advance(state, device, 10);
  EXPECT_TRUE(state.events.empty());
  // 7.0 W is about 2.1 A, over the limit from the moment the load starts, so the event is stamped
  // 10 and not 20, the time advanced to.
  state.load = load_of(7.0, "heavy.qnf", 10);
  advance(state, device, 20);
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].id, OVERCURRENT_ALARM);
  EXPECT_DOUBLE_EQ(state.events[0].at, 10);
  advance(state, device, 100);
  EXPECT_EQ(state.events.size(), 1u);
}

TEST(PhysicsTest, IdleModuleNeverRaisesOvercurrent) {
  DeviceDescription device = hot_module();
  // This limit equals only 0.033 W; even so, no alarm may come without a load.
  device.overcurrent_a = 0.01;
  DeviceState state = idle_state(device, 0);
  advance(state, device, 100);
  EXPECT_TRUE(state.events.empty());
}

struct AlarmFaultCase {
  const char* name;
  const char* event;
  unsigned id;
  unsigned zone;
  friend void PrintTo(const AlarmFaultCase& row, std::ostream* out) { *out << row.name; }
};

class AlarmFaultTest : public ::testing::TestWithParam<AlarmFaultCase> {};

TEST_P(AlarmFaultTest, FiresItsEventAfterTheNamedNetworkStarted) {
  DeviceDescription device = hot_module();
  device.orange_c = device.red_c = 1000;
  device.faults.alarm = AlarmFault{GetParam().event, "57.qnf", 30};
  DeviceState state = idle_state(device, 0);
  state.load = load_of(2, "57.qnf", 100);
  advance(state, device, 129);
  EXPECT_TRUE(state.events.empty());
  advance(state, device, 131);
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].id, GetParam().id);
  EXPECT_EQ(state.events[0].zone, GetParam().zone);
  EXPECT_NEAR(state.events[0].at, 130, 0.5);
  advance(state, device, 500);
  EXPECT_EQ(state.events.size(), 1u);  // once per run of the network
}

// The 2 W load draws about 0.6 A and the thresholds are out of reach, so these events come from
// the fault alone. Alarms other than temperature carry zone 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, AlarmFaultTest,
    ::testing::Values(AlarmFaultCase{"Overcurrent", "overcurrent", OVERCURRENT_ALARM, 0},
                      AlarmFaultCase{"Red", "red_temperature", TEMPERATURE_ALARM, ZONE_RED},
                      AlarmFaultCase{"Orange", "orange_temperature", TEMPERATURE_ALARM,
                                     ZONE_ORANGE},
                      AlarmFaultCase{"Other", "other", OTHER_ALARM, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicsTest, AlarmFaultIgnoresOtherNetworksAndFiresAgainOnTheNextRun) {
  DeviceDescription device = hot_module();
  device.faults.alarm = AlarmFault{"other", "57.qnf", 5};
  DeviceState state = idle_state(device, 0);
  state.load = load_of(2, "28.qnf", 0);
  advance(state, device, 50);
  EXPECT_TRUE(state.events.empty());
  state.load = load_of(2, "57.qnf", 50);
  advance(state, device, 60);
  // Same network with a new start time, which counts as a new run. The two runs are due at 55 and
  // 65, giving two events in total.
  state.load = load_of(2, "57.qnf", 60);
  advance(state, device, 70);
  EXPECT_EQ(state.events.size(), 2u);
}

TEST(PhysicsTest, AlarmFaultWithoutNetworkFiresForAnyNetwork) {
  DeviceDescription device = hot_module();
  device.faults.alarm = AlarmFault{"overcurrent", "", 1};
  DeviceState state = idle_state(device, 0);
  // The fault is due at 1, so advancing to 2 passes it. At 2 W the draw is far below the 100 A
  // limit, which leaves the fault as the event's source.
  state.load = load_of(2, "anything.qnf", 0);
  advance(state, device, 2);
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].id, OVERCURRENT_ALARM);
}

}  // namespace
}  // namespace quarvelsim
