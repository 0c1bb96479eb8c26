/*
 * Opens one module by its PCI location through the runtime and answers queries about it. The
 * constructor reads the identity once and keeps name, serial and architecture, while the id,
 * sensors and throttling state are asked anew on each call. A temperature reading averages sensor
 * samples and then measures power, with the process's output redirected under the output lock.
 * Failed temperature and power reads raise, while a failed identity, throttling or feature query
 * is logged and leaves a fallback value.
 */
#include "device/device.h"

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/clock.h"
#include "app/errors.h"
#include "app/logger.h"
#include "app/output_sync.h"
#include "app/string_format.h"
#include "device/pci_tree.h"

std::uint8_t pci_generation_of_speed(float speed) {
  // The key must match exactly, which works because 2.5, 5 and 8 have exact float values: 8.0
  // gives 3, while 7.9 gives 0.
  auto it = PciSpeedToPciGen.find(speed);
  return it == PciSpeedToPciGen.end() ? 0 : static_cast<std::uint8_t>(it->second);
}

std::string pci_speed_note(float speed) {
  if (PciSpeedToPciGen.count(speed) != 0) return "";
  return fmt::format(" ({:.1f} GT/s, not in the table)", speed);
}

std::string pci_generation_text(float speed) {
  return fmt::format("Gen {}{}", pci_generation_of_speed(speed), pci_speed_note(speed));
}

namespace qit {
namespace {

// Text up to the first NUL (at most `size` bytes), without non-printable characters.
std::string printable(const char* text, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
    // Bytes from 0x80 up are dropped whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7E).
    if (text[i] >= 0x20 && text[i] <= 0x7E) out += text[i];
  }
  return out;
}

}  // namespace

std::string DeviceTemp::str() const {
  std::string line = string_format("[%s] Temperature: %.2f (C), %.2f (C). Average %.2f(C)",
                                   device_id.c_str(), ts0, ts1, average);
  if (has_power) line += string_format(". Power: %.2f (W). Current: %.2f (A)", power, current);
  return line;
}

Device::Device(DeviceID location) : location_(location), logger_(get_logger()) {
  // Built from the location alone, as there is no open device yet to ask for its id; domain 0, bus
  // 1 gives "00:01.00.00".
  const std::string text = fmt::format("{:02x}:{:02x}.{:02x}.{:02x}", location_.domain,
                                       location_.bus, location_.device, location_.function);
  logger_->trace("adding device {}", text);

  quarvelrt::quarvel_pcie_device_info_t info{location_.domain, location_.bus, location_.device,
                                             location_.function};
  auto opened = quarvelrt::Device::create_pcie(info);
  if (!opened) throw CantCreateDevice(text);
  // Ownership moves into a shared_ptr, so the runtime device lives until its last holder is gone,
  // callers of get() included.
  runtime_device_ = std::shared_ptr<quarvelrt::Device>(opened.release());

  arch_names_ = {{quarvelrt::QUARVEL_ARCH_QV100, "QV100"},
                 {quarvelrt::QUARVEL_ARCH_QV100L, "QV100L"}};
  auto identity = runtime_device_->identify();
  if (!identity) {
    // Without an identity the module has no known architecture: its data paths stay empty.
    logger_->error("[{}] can't read device identity, status {}", text, identity.status());
  } else {
    auto arch = arch_names_.find(identity->device_architecture);
    // An architecture outside the map leaves arch_ empty, but the name and serial are still filled
    // in.
    if (arch != arch_names_.end()) arch_ = arch->second;
    name_ = printable(identity->product_name, sizeof(identity->product_name));
    serial_ = printable(identity->serial_number, sizeof(identity->serial_number));
  }
  logger_->trace("Device arch is: {}", arch_);
}

std::string Device::id() {
  auto id = runtime_device_->get_dev_id();
  if (!id) throw std::runtime_error(fmt::format("can't read device id, status {}", id.status()));
  return *id;
}

TestedModule Device::get_device_info() {
  return TestedModule{id(), name_, serial_};
}

DeviceTemp Device::get_temperature(std::uint8_t samples) {
  const std::string device_id = id();
  logger_->trace("[{}] getting thermal status", device_id);
  float s0 = 0;
  float s1 = 0;
  for (unsigned i = 0; i < samples; ++i) {
    auto temperature = runtime_device_->get_chip_temperature();
    if (!temperature) throw TemperatureReadFailed();
    logger_->trace("[{}] sample {}/{} - thermal: {}:{}", device_id, i + 1, samples,
                   temperature->ts0_temperature, temperature->ts1_temperature);
    // Each sample is divided before it is added, so the sum is the mean: 40 and 42 give 20 + 21 =
    // 41. With zero samples the loop is skipped and both sensors read 0.
    s0 += temperature->ts0_temperature / static_cast<float>(samples);
    s1 += temperature->ts1_temperature / static_cast<float>(samples);
    // No pause follows the last sample, so 3 samples wait 2 seconds in all.
    if (i + 1 < samples) clock().sleep_for(1.0);
  }
  const float power = get_power();
  logger_->trace("[{}] power and temperature: {} {}:{}", device_id, power, s0, s1);

  DeviceTemp reading;
  reading.power = power;
  reading.ts0 = s0;
  reading.ts1 = s1;
  reading.average = (s1 + s0) * 0.5f;
  // The current is derived from the power, not measured: 6.6 W gives 2 A.
  reading.current = power / 3.3f;
  reading.device_id = device_id;
  reading.has_power = true;
  return reading;
}

float Device::get_power() {
  // Starts as a failure and lives outside the block, so the result can be checked after the
  // streams are back.
  quarvelrt::Expected<float> power = quarvelrt::QUARVEL_INTERNAL_FAILURE;
  {
    // What the runtime prints during a measurement must not reach the console. The streams
    // come back however the measurement ends, a runtime error included.
    OutputLockGuard lock;
    // Declared after the lock, so it is destroyed first: the streams are restored before another
    // thread can take the lock.
    RedirectedOutput redirected("/dev/null");
    power = runtime_device_->power_measurement(quarvelrt::QUARVEL_DVM_OPTIONS_AUTO,
                                               quarvelrt::QUARVEL_POWER_MEASUREMENT_TYPES_AUTO);
  }
  if (!power) throw PowerReadFailed();
  return *power;
}

bool Device::get_throttling_state() {
  auto state = runtime_device_->get_throttling_state();
  if (!state) {
    // Reported as on, so that a runner that switches it off for a run switches it on again.
    logger_->error("[{}] can't read throttling state, status {}", id(), state.status());
    return true;
  }
  logger_->trace("[{}] throttling: {}", id(), *state);
  return *state;
}

void Device::set_throttling_state(bool on) {
  // Switching protection back on must not depend on the module still answering other queries.
  auto id = runtime_device_->get_dev_id();
  // id() would raise on a failed query and the switch below would never be reached, so the
  // location text stands in.
  logger_->trace("[{}] setting throttling: {}", id ? *id : location_.str(), on);
  runtime_device_->set_throttling_state(on);
}

quarvelrt::quarvel_status Device::test_chip_memories() {
  return runtime_device_->test_chip_memories();
}

bool Device::is_INA_supported() {
  auto info = runtime_device_->get_extended_device_information();
  if (!info) {
    logger_->error("[{}] can't read extended device information, status {}", id(), info.status());
    return false;
  }
  return info->supported_features.current_monitoring;
}

float Device::get_pci_value(PciValue value) {
  // The root is joined to the id directly, so it must end with a separator.
  const std::string path = pci_devices_root() + id() + "/" + PciValueFiles.at(value);
  std::ifstream file(path);
  if (!file) throw std::runtime_error("Can't open file: " + path);
  std::string text;
  std::getline(file, text);
  // strtof stops at the first character that is not part of the number: "8.0 GT/s" gives 8, and a
  // line without a leading number gives 0.
  return std::strtof(text.c_str(), nullptr);
}

}  // namespace qit
