/*
 * Answers the device API for one simulated module. Fixed facts such as identity and thresholds
 * come from the description copied at opening, while temperature, power and throttling come from
 * the session's store, which is brought up to the present on each query. Injected faults are
 * checked before the store is asked. Notifications are handed to the notifier, and configure
 * builds a pipeline for each network group.
 */
#include "sim/runtime/src/sim_device.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "sim/model/physics.h"
#include "sim/runtime/src/qnf_impl.h"
#include "sim/runtime/src/streams.h"

namespace quarvelsim {

using namespace quarvelrt;

namespace {

// Uniform noise in [-half_width, half_width].
double noise(double half_width) {
  // One generator per thread, so concurrent readings need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(-half_width, half_width)(generator);
}

// Zero-fills the field and cuts the text to it: 19 characters into a 16-byte field store 16 and
// return 16. A text that fills the field gets no terminator, so readers must use the returned
// length. N has to be at most 255 for that length to fit.
template <std::size_t N>
std::uint8_t copy_text(char (&to)[N], const std::string& text) {
  std::memset(to, 0, N);
  const std::size_t n = std::min(N, text.size());
  std::memcpy(to, text.data(), n);
  return static_cast<std::uint8_t>(n);
}

// Without a configured time the fault never occurs. The limit is inclusive: with 30, a call at
// exactly 30 elapsed seconds fails.
bool failed_since(const std::optional<double>& after_s, const VirtualClock& clock) {
  return after_s && clock.elapsed() >= *after_s;
}

}  // namespace

// The notifier is handed this device, the store and the clock, so it has to be built after the
// other members.
SimDevice::SimDevice(const Session& session, const DeviceDescription& description)
    : clock_(session.clock()),
      description_(description),
      store_(session, description),
      notifier_(*this, store_, clock_) {}

// The optional change is applied as part of the store's update. A store that throws, as when the
// session has gone, becomes nullopt, which the callers turn into QUARVEL_DEVICE_NOT_AVAILABLE.
std::optional<DeviceState> SimDevice::current_state(
    const std::function<void(DeviceState&, double)>& change) {
  try {
    return store_.update(change);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

Expected<quarvel_device_identity_t> SimDevice::identify() {
  quarvel_device_identity_t identity{};
  identity.protocol_version = 2;
  // An architecture name that the model does not know gives code 0, not a failure.
  identity.device_architecture =
      static_cast<quarvel_device_architecture_e>(architecture_code(description_.arch));
  identity.serial_number_length = copy_text(identity.serial_number, description_.serial);
  identity.product_name_length = copy_text(identity.product_name, description_.product_name);
  return identity;
}

Expected<std::string> SimDevice::get_dev_id() const {
  return description_.location;
}

Expected<quarvel_extended_device_information_t> SimDevice::get_extended_device_information() {
  quarvel_extended_device_information_t info{};
  info.neural_network_core_clock_rate = 400'000'000;
  info.supported_features.pcie = true;
  info.supported_features.current_monitoring = description_.ina231;
  // A serial shorter than the field leaves zeros behind it; a longer one is cut.
  const std::size_t n = std::min(sizeof info.soc_id, description_.serial.size());
  std::memcpy(info.soc_id, description_.serial.data(), n);
  return info;
}

Expected<quarvel_chip_temperature_info_t> SimDevice::get_chip_temperature() {
  // Checked first, so a failed sensor reports a firmware failure even when the session has gone
  // too.
  if (failed_since(description_.faults.temperature_fails_after_s, clock_))
    return QUARVEL_FW_CONTROL_FAILURE;
  auto state = current_state();
  if (!state) return QUARVEL_DEVICE_NOT_AVAILABLE;
  quarvel_chip_temperature_info_t info{};
  // The sensors sit the same distance below and above the die temperature, each with its own draw
  // of noise.
  info.ts0_temperature =
      static_cast<float>(state->temperature_c - SENSOR_OFFSET_C + noise(SENSOR_NOISE_C));
  info.ts1_temperature =
      static_cast<float>(state->temperature_c + SENSOR_OFFSET_C + noise(SENSOR_NOISE_C));
  info.sample_count = 1;
  return info;
}

Expected<float> SimDevice::power_measurement(quarvel_dvm_options_e dvm,
                                             quarvel_power_measurement_types_e type) {
  // The rail is only checked for being a known one; the reading covers the whole module whichever
  // is chosen.
  if (dvm != QUARVEL_DVM_OPTIONS_AUTO && dvm != QUARVEL_DVM_OPTIONS_VDD_CORE &&
      dvm != QUARVEL_DVM_OPTIONS_VDD_IO) {
    return QUARVEL_INVALID_ARGUMENT;
  }
  if (failed_since(description_.faults.power_fails_after_s, clock_))
    return QUARVEL_FW_CONTROL_FAILURE;
  auto state = current_state();
  if (!state) return QUARVEL_DEVICE_NOT_AVAILABLE;
  // Noise is added to the power, so a current reading carries the same noise divided by the supply
  // voltage. The bus voltage is constant and has none.
  const double power = power_w(description_, *state) + noise(POWER_NOISE_W);
  switch (type) {
    case QUARVEL_POWER_MEASUREMENT_TYPES_AUTO:
    case QUARVEL_POWER_MEASUREMENT_TYPES_POWER:
      return static_cast<float>(power);
    case QUARVEL_POWER_MEASUREMENT_TYPES_CURRENT:
      return static_cast<float>(power / SUPPLY_VOLTAGE);
    case QUARVEL_POWER_MEASUREMENT_TYPES_BUS_VOLTAGE:
      return static_cast<float>(SUPPLY_VOLTAGE);
    // The type is judged last: an unknown one gets this status only if the module could be read.
    default:
      return QUARVEL_INVALID_ARGUMENT;
  }
}

Expected<bool> SimDevice::get_throttling_state() {
  auto state = current_state();
  if (!state) return QUARVEL_DEVICE_NOT_AVAILABLE;
  return state->throttling;
}

quarvel_status SimDevice::set_throttling_state(bool should_activate) {
  // Written into the shared store, so everyone who has this module open sees the new setting.
  auto state =
      current_state([should_activate](DeviceState& s, double) { s.throttling = should_activate; });
  return state ? QUARVEL_SUCCESS : QUARVEL_DEVICE_NOT_AVAILABLE;
}

quarvel_status SimDevice::test_chip_memories() {
  return QUARVEL_SUCCESS;
}

Expected<quarvel_health_info_t> SimDevice::get_health_information() {
  if (description_.faults.health_info_fails) return QUARVEL_FW_CONTROL_FAILURE;
  quarvel_health_info_t info{};
  info.overcurrent_protection_active = 1;
  info.orange_temperature_threshold = description_.orange_c;
  // The hysteresis thresholds lie two degrees below their alarms: orange 87 gives 85, red 97 gives
  // 95.
  info.orange_hysteresis_temperature_threshold = description_.orange_c - 2;
  info.red_temperature_threshold = description_.red_c;
  info.red_hysteresis_temperature_threshold = description_.red_c - 2;
  return info;
}

quarvel_status SimDevice::set_notification_callback(const NotificationCallback& callback,
                                                    quarvel_notification_id_t notification_id,
                                                    void* opaque) {
  // An empty callback is refused here, before the notifier could try to call it.
  if (notification_id >= QUARVEL_NOTIFICATION_ID_MAX || !callback) return QUARVEL_INVALID_ARGUMENT;
  // The fault holds the number of a single notification id; other ids register as usual.
  if (description_.faults.subscribe_fails == static_cast<unsigned>(notification_id)) {
    return QUARVEL_FW_CONTROL_FAILURE;
  }
  notifier_.add(callback, notification_id, opaque);
  return QUARVEL_SUCCESS;
}

quarvel_status SimDevice::remove_notification_callback(quarvel_notification_id_t notification_id) {
  return notifier_.remove(notification_id) ? QUARVEL_SUCCESS : QUARVEL_NOT_FOUND;
}

Expected<quarvel_stream_interface_t> SimDevice::get_default_streams_interface() const {
  return QUARVEL_STREAM_INTERFACE_PCIE;
}

Expected<ConfiguredNetworkGroupVector> SimDevice::configure(
    Qnf& qnf, const NetworkGroupsParamsMap& configure_params) {
  if (!qnf.impl()) return QUARVEL_INVALID_ARGUMENT;
  if (description_.faults.configure_fails) return QUARVEL_INTERNAL_FAILURE;
  const NetworkFile& network = qnf.impl()->network;
  // Every name in the parameters has to belong to the network, and one unknown name refuses the
  // whole call before anything is built.
  for (const auto& entry : configure_params) {
    const auto& name = entry.first;  // clang 14 cannot capture a structured binding
    const bool known = std::any_of(network.network_groups.begin(), network.network_groups.end(),
                                   [&name](const auto& group) { return group.name == name; });
    if (!known) return QUARVEL_INVALID_ARGUMENT;
  }
  ConfiguredNetworkGroupVector groups;
  // All groups of the network are configured, including those the parameters leave out. Each has a
  // pipeline of its own, so activating one does not affect another.
  for (const auto& layout : network.network_groups) {
    auto pipeline = std::make_shared<Pipeline>(network.name, layout, description_.faults, clock_);
    groups.push_back(std::make_shared<SimNetworkGroup>(std::move(pipeline)));
  }
  return groups;
}

}  // namespace quarvelsim
