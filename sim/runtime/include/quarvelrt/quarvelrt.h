#pragma once

// The device runtime API of the accelerator modules (libquarvelrt). This header is the only
// contract between the tool and the runtime: the simulated platform implements it, and a build
// for real modules uses the vendor's library of the same shape in its place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvelrt {

/// Status of a runtime call; 0 is success.
using quarvel_status = std::uint32_t;

enum : quarvel_status {
  QUARVEL_SUCCESS = 0,
  QUARVEL_UNINITIALIZED = 1,
  QUARVEL_INVALID_ARGUMENT = 2,
  QUARVEL_OUT_OF_HOST_MEMORY = 3,
  QUARVEL_TIMEOUT = 4,
  QUARVEL_INSUFFICIENT_BUFFER = 5,
  QUARVEL_INVALID_OPERATION = 6,
  QUARVEL_NOT_IMPLEMENTED = 7,
  QUARVEL_INTERNAL_FAILURE = 8,
  QUARVEL_DATA_ALIGNMENT_FAILURE = 9,
  QUARVEL_CHUNK_TOO_LARGE = 10,
  QUARVEL_INVALID_QNF = 11,
  QUARVEL_NOT_FOUND = 12,
  QUARVEL_OPEN_FILE_FAILURE = 13,
  QUARVEL_PCIE_DRIVER_FAIL = 14,
  QUARVEL_FW_CONTROL_FAILURE = 15,
  QUARVEL_STREAM_ABORTED = 16,
  QUARVEL_DEVICE_NOT_AVAILABLE = 17,
};

/// A value, or the non-zero status that prevented it. Test before use.
template <typename T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}  // NOLINT: implicit like the vendor's
  Expected(quarvel_status status)
      : status_(status == QUARVEL_SUCCESS ? QUARVEL_INTERNAL_FAILURE : status) {}  // NOLINT

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  quarvel_status status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T release() { return std::move(*value_); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  quarvel_status status_ = QUARVEL_SUCCESS;
};

struct quarvel_pcie_device_info_t {
  std::uint32_t domain;
  std::uint32_t bus;
  std::uint32_t device;
  std::uint32_t func;
};

enum quarvel_device_architecture_e : std::uint32_t {
  QUARVEL_ARCH_QV100 = 1,
  QUARVEL_ARCH_QV100L = 2,
};

constexpr std::size_t QUARVEL_SERIAL_NUMBER_MAX_LENGTH = 16;
constexpr std::size_t QUARVEL_PRODUCT_NAME_MAX_LENGTH = 42;

struct quarvel_device_identity_t {
  std::uint32_t protocol_version;
  quarvel_device_architecture_e device_architecture;
  std::uint8_t serial_number_length;
  char serial_number[QUARVEL_SERIAL_NUMBER_MAX_LENGTH];  // NUL-terminated when shorter
  std::uint8_t product_name_length;
  char product_name[QUARVEL_PRODUCT_NAME_MAX_LENGTH];  // NUL-terminated when shorter
};

struct quarvel_device_supported_features_t {
  bool ethernet;
  bool mipi;
  bool pcie;
  bool current_monitoring;
  bool mdio;
};

struct quarvel_extended_device_information_t {
  std::uint32_t neural_network_core_clock_rate;
  quarvel_device_supported_features_t supported_features;
  std::uint8_t soc_id[32];
};

struct quarvel_chip_temperature_info_t {
  float ts0_temperature;  // degrees C
  float ts1_temperature;  // degrees C
  std::uint16_t sample_count;
};

enum quarvel_dvm_options_e : std::uint32_t {
  QUARVEL_DVM_OPTIONS_VDD_CORE = 0,
  QUARVEL_DVM_OPTIONS_VDD_IO = 1,
  QUARVEL_DVM_OPTIONS_AUTO = 0x7FFFFFFF,
};

enum quarvel_power_measurement_types_e : std::uint32_t {
  QUARVEL_POWER_MEASUREMENT_TYPES_SHUNT_VOLTAGE = 0,
  QUARVEL_POWER_MEASUREMENT_TYPES_BUS_VOLTAGE = 1,
  QUARVEL_POWER_MEASUREMENT_TYPES_POWER = 2,
  QUARVEL_POWER_MEASUREMENT_TYPES_CURRENT = 3,
  QUARVEL_POWER_MEASUREMENT_TYPES_AUTO = 0x7FFFFFFF,
};

struct quarvel_health_info_t {
  std::int32_t overcurrent_protection_active;
  std::int32_t current_overcurrent_zone;
  std::int32_t orange_temperature_threshold;  // degrees C
  std::int32_t orange_hysteresis_temperature_threshold;
  std::int32_t red_temperature_threshold;  // degrees C
  std::int32_t red_hysteresis_temperature_threshold;
};

enum quarvel_notification_id_t : std::uint32_t {
  QUARVEL_NOTIFICATION_ID_TEMPERATURE_ALARM = 1,
  QUARVEL_NOTIFICATION_ID_HEALTH_MONITOR = 2,
  QUARVEL_NOTIFICATION_ID_OVERCURRENT_ALARM = 3,
  QUARVEL_NOTIFICATION_ID_LINK_EVENT = 4,
  QUARVEL_NOTIFICATION_ID_MAX = 5,
};

/// Temperature zones of the temperature alarm.
enum quarvel_temperature_zone_e : std::uint32_t {
  QUARVEL_TEMPERATURE_ZONE_GREEN = 0,
  QUARVEL_TEMPERATURE_ZONE_ORANGE = 1,
  QUARVEL_TEMPERATURE_ZONE_RED = 2,
};

/// Body of a temperature alarm (id 1): zone at byte 0, ts0 at byte 8, ts1 at byte 12.
struct quarvel_temperature_alarm_notification_t {
  std::uint32_t temperature_zone;
  std::uint32_t alarm_ts_id;
  float ts0_temperature;
  float ts1_temperature;
  std::uint32_t reserved;
};

/// The 20-byte body of every notification.
union quarvel_notification_message_parameters_t {
  quarvel_temperature_alarm_notification_t temperature_alarm_notification;
  std::uint8_t raw[20];
};
static_assert(sizeof(quarvel_notification_message_parameters_t) == 20);

struct quarvel_notification_t {
  quarvel_notification_id_t id;
  std::uint32_t sequence;
  quarvel_notification_message_parameters_t body;
};

class Device;

/// Called on the runtime's notification thread.
using NotificationCallback =
    std::function<void(Device& device, const quarvel_notification_t& notification, void* opaque)>;

/// A caller buffer.
class MemoryView {
 public:
  MemoryView() = default;
  MemoryView(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

enum quarvel_stream_interface_t : std::uint32_t {
  QUARVEL_STREAM_INTERFACE_PCIE = 0,
  QUARVEL_STREAM_INTERFACE_ETH = 1,
};

enum quarvel_stream_direction_t : std::uint32_t {
  QUARVEL_H2D_STREAM = 0,
  QUARVEL_D2H_STREAM = 1,
};

struct StreamParams {
  quarvel_stream_interface_t stream_interface;
  quarvel_stream_direction_t direction;
};

struct ConfigureNetworkParams {
  std::uint16_t batch_size = 1;
  std::map<std::string, StreamParams> stream_params_by_name;
};

/// Network-group name to its configure parameters.
using NetworkGroupsParamsMap = std::map<std::string, ConfigureNetworkParams>;

/// A compiled network file (.qnf).
class Qnf {
 public:
  /// Loads the compiled network at `path`.
  static Expected<Qnf> create(const std::string& path);
  /// The configure parameters of every network group of this network for `interface`.
  Expected<NetworkGroupsParamsMap> create_configure_params(
      quarvel_stream_interface_t interface) const;

  class Impl;
  std::shared_ptr<const Impl> impl() const { return impl_; }

 private:
  explicit Qnf(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual const std::string& name() const = 0;
  virtual std::size_t get_frame_size() const = 0;
  /// Writes the buffer to the device.
  virtual quarvel_status write(const MemoryView& buffer) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual const std::string& name() const = 0;
  virtual std::size_t get_frame_size() const = 0;
  /// Reads one frame into the buffer, which must hold get_frame_size() bytes.
  virtual quarvel_status read(MemoryView buffer) = 0;
};

/// Keeps a network group active on its device while held.
class ActivatedNetworkGroup {
 public:
  virtual ~ActivatedNetworkGroup() = default;
};

class ConfiguredNetworkGroup {
 public:
  virtual ~ConfiguredNetworkGroup() = default;
  virtual const std::string& name() const = 0;
  virtual std::vector<std::reference_wrapper<InputStream>> get_input_streams() = 0;
  virtual std::vector<std::reference_wrapper<OutputStream>> get_output_streams() = 0;
  virtual Expected<std::unique_ptr<ActivatedNetworkGroup>> activate() = 0;
};

using ConfiguredNetworkGroupVector = std::vector<std::shared_ptr<ConfiguredNetworkGroup>>;

/// An opened accelerator module.
class Device {
 public:
  /// Every module on the PCIe bus, in bus order.
  static Expected<std::vector<quarvel_pcie_device_info_t>> scan_pcie();
  /// Opens the module at `device_info`; the caller owns it.
  static Expected<std::unique_ptr<Device>> create_pcie(
      const quarvel_pcie_device_info_t& device_info);

  virtual ~Device() = default;

  virtual Expected<quarvel_device_identity_t> identify() = 0;
  /// The module's PCIe location text, e.g. "0000:01:00.0" (its directory in the PCI tree).
  virtual Expected<std::string> get_dev_id() const = 0;
  virtual Expected<quarvel_extended_device_information_t> get_extended_device_information() = 0;
  virtual Expected<quarvel_chip_temperature_info_t> get_chip_temperature() = 0;
  /// Power in watts.
  virtual Expected<float> power_measurement(quarvel_dvm_options_e dvm,
                                            quarvel_power_measurement_types_e type) = 0;
  virtual Expected<bool> get_throttling_state() = 0;
  virtual quarvel_status set_throttling_state(bool should_activate) = 0;
  virtual quarvel_status test_chip_memories() = 0;
  virtual Expected<quarvel_health_info_t> get_health_information() = 0;

  /// Registers `callback` for `notification_id`; it runs on the runtime's notification thread.
  virtual quarvel_status set_notification_callback(const NotificationCallback& callback,
                                                   quarvel_notification_id_t notification_id,
                                                   void* opaque) = 0;
  virtual quarvel_status remove_notification_callback(
      quarvel_notification_id_t notification_id) = 0;

  virtual Expected<quarvel_stream_interface_t> get_default_streams_interface() const = 0;
  /// Loads `qnf` onto the device; one configured group per network group of the file.
  virtual Expected<ConfiguredNetworkGroupVector> configure(
      Qnf& qnf, const NetworkGroupsParamsMap& configure_params) = 0;
};

}  // namespace quarvelrt
