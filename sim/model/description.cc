/*
 * Converts between JSON text and the description of a simulated platform. Parsing goes down the
 * document one object at a time: each gets a reader that notes the keys asked for, and its
 * finish() then refuses the rest, so every key has to be asked for before finish() runs. Checks on
 * ranges and on required keys mostly follow that step. Absent and null keys leave the record's
 * default in place. Writing uses the same keys and shapes, so a parsed description can be written
 * out and parsed again.
 */
#include "sim/model/description.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quarvelsim {
namespace {

using nlohmann::json;

// Reads the keys of one JSON object into a record; every fault names the key's full path.
class ObjectReader {
 public:
  ObjectReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fail(where_, "must be an object");
  }

  // Notes the key before looking it up, so a key that is present but null still counts as known.
  // The caller's value is overwritten only after the conversion has succeeded.
  template <typename T>
  void read(const std::string& key, T& out) {
    seen_.insert(key);
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    out = convert<T>(*it, path(key));
  }

  // Overload resolution prefers this more specialised form for optional fields, so convert is
  // asked for the inner type. An absent key leaves the field as it was, which is how callers tell
  // "not given" from 0.
  template <typename T>
  void read(const std::string& key, std::optional<T>& out) {
    seen_.insert(key);
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    out = convert<T>(*it, path(key));
  }

  // The sub-object at `key`, when present.
  const json* child(const std::string& key) {
    // Counts as asking for the key, so finish() accepts it even if the caller ignores the result.
    // The pointer leads into the document and is valid only as long as that is.
    seen_.insert(key);
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  // At the top level where_ is empty and the key stands alone, as in "time_scale". Deeper down the
  // parts are joined: "devices[0]" and "link" give "devices[0].link".
  std::string path(const std::string& key) const {
    return where_.empty() ? key : where_ + "." + key;
  }

  // Unknown keys are most likely typos: refuse them rather than silently ignore them.
  void finish() const {
    for (const auto& item : object_.items()) {
      if (!seen_.count(item.key())) fail(path(item.key()), "is not a known key");
    }
  }

  // Static, so that the free functions below can report faults in the same form. Being noreturn,
  // it lets callers use a checked value straight after the test.
  [[noreturn]] static void fail(const std::string& where, const std::string& what) {
    throw std::runtime_error("platform description: " + where + " " + what);
  }

 private:
  // Accepts no conversion between kinds: "5" is not a number and 1 is not true. A field of a type
  // without a branch here fails to compile at the static_assert.
  template <typename T>
  static T convert(const json& value, const std::string& where) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) fail(where, "must be true or false");
      return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) fail(where, "must be a string");
      return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, unsigned>) {
      // The JSON parser stores a whole number without a minus sign as unsigned, so 4 passes while
      // -1 and 4.0 are refused.
      if (!value.is_number_unsigned()) fail(where, "must be a whole number, 0 or more");
      return value.get<unsigned>();
    } else if constexpr (std::is_same_v<T, int>) {
      if (!value.is_number_integer()) fail(where, "must be a whole number");
      return value.get<int>();
    } else {
      static_assert(std::is_same_v<T, double>);
      if (!value.is_number()) fail(where, "must be a number");
      return value.get<double>();
    }
  }

  // Only a reference, so the JSON value must outlive the reader.
  const json& object_;
  std::string where_;
  // Keys asked for so far, whether or not the object has them.
  std::set<std::string> seen_;
};

void require_positive(double value, const std::string& where) {
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  if (!(value > 0)) ObjectReader::fail(where, "must be greater than 0");
}

// A tool fault: `after_s` alone (any network) or {"after_s": N, "network": "x.qnf"}.
std::optional<ToolFault> read_timed_tool_fault(ObjectReader& reader, const std::string& key) {
  const json* value = reader.child(key);
  if (!value) return std::nullopt;
  ToolFault fault;
  // The short form leaves network empty, which network_selected takes as any network.
  if (value->is_number()) {
    fault.after_s = value->get<double>();
    return fault;
  }
  if (!value->is_object())
    ObjectReader::fail(reader.path(key), "must be a number or an object with after_s and network");
  ObjectReader fault_reader(*value, reader.path(key));
  // Optional, so that a missing key can be told from an explicit 0.
  std::optional<double> after_s;
  fault_reader.read("after_s", after_s);
  fault_reader.read("network", fault.network);
  fault_reader.finish();
  // Checked after finish(), so a misspelt after_s is reported as an unknown key and not as a
  // missing one.
  if (!after_s) ObjectReader::fail(fault_reader.path("after_s"), "is required");
  fault.after_s = *after_s;
  return fault;
}

// A tool fault without a time: true (any network), false, or {"network": "x.qnf"}.
std::optional<ToolFault> read_untimed_tool_fault(ObjectReader& reader, const std::string& key) {
  const json* value = reader.child(key);
  if (!value) return std::nullopt;
  // An explicit false gives the same result as an absent key: no fault.
  if (value->is_boolean()) return value->get<bool>() ? std::optional(ToolFault{}) : std::nullopt;
  if (!value->is_object())
    ObjectReader::fail(reader.path(key), "must be true, false or an object with network");
  ToolFault fault;
  ObjectReader fault_reader(*value, reader.path(key));
  fault_reader.read("network", fault.network);
  fault_reader.finish();
  return fault;
}

// An error rate: errors per minute alone (any network) or {"per_min": N, "network": "x.qnf"}.
std::optional<LinkErrorRate> read_link_error_rate(ObjectReader& reader, const std::string& key) {
  const json* value = reader.child(key);
  if (!value) return std::nullopt;
  LinkErrorRate fault;
  if (value->is_number()) {
    fault.per_min = value->get<double>();
  } else {
    if (!value->is_object())
      ObjectReader::fail(reader.path(key),
                         "must be a number or an object with per_min and network");
    ObjectReader fault_reader(*value, reader.path(key));
    std::optional<double> per_min;
    fault_reader.read("per_min", per_min);
    fault_reader.read("network", fault.network);
    fault_reader.finish();
    if (!per_min) ObjectReader::fail(fault_reader.path("per_min"), "is required");
    fault.per_min = *per_min;
  }
  // Covers both forms. A rate of 0 is accepted and still yields a record, unlike an absent key.
  if (fault.per_min < 0) ObjectReader::fail(reader.path(key), "must not be negative");
  return fault;
}

// Has no short form: the time, speed and width are all required, and only the network may be left
// out. The three are read into optionals first, because the record itself cannot show whether a
// key was given.
std::optional<LinkRetrain> read_link_retrain(ObjectReader& reader, const std::string& key) {
  const json* value = reader.child(key);
  if (!value) return std::nullopt;
  LinkRetrain fault;
  ObjectReader fault_reader(*value, reader.path(key));
  std::optional<double> after_s;
  std::optional<std::string> speed;
  std::optional<unsigned> width;
  fault_reader.read("after_s", after_s);
  fault_reader.read("speed", speed);
  fault_reader.read("width", width);
  fault_reader.read("network", fault.network);
  fault_reader.finish();
  if (!after_s) ObjectReader::fail(fault_reader.path("after_s"), "is required");
  if (!speed) ObjectReader::fail(fault_reader.path("speed"), "is required");
  if (!width) ObjectReader::fail(fault_reader.path("width"), "is required");
  if (*width == 0) ObjectReader::fail(fault_reader.path("width"), "must be greater than 0");
  // strtod reads the leading number and ignores the rest: "2.5 GT/s PCIe" gives 2.5, while "fast"
  // gives 0 and is refused. The unit is not checked.
  if (!(std::strtod(speed->c_str(), nullptr) > 0))
    ObjectReader::fail(fault_reader.path("speed"), "must be a link speed like \"2.5 GT/s PCIe\"");
  fault.after_s = *after_s;
  fault.speed = *speed;
  fault.width = *width;
  return fault;
}

// Plain flags and times are read straight into the record, while faults that can name a network go
// through the helpers above. A new fault needs a line here before finish() and one in faults_json,
// or it is refused on reading or lost on writing.
Faults read_faults(const json& value, const std::string& where) {
  Faults faults;
  ObjectReader reader(value, where);
  reader.read("open_fails", faults.open_fails);
  reader.read("temperature_fails_after_s", faults.temperature_fails_after_s);
  reader.read("power_fails_after_s", faults.power_fails_after_s);
  faults.tool_exits_after_s = read_timed_tool_fault(reader, "tool_exits_after_s");
  faults.tool_log_closed_streams_after_s =
      read_timed_tool_fault(reader, "tool_log_closed_streams_after_s");
  faults.tool_ignores_stop = read_untimed_tool_fault(reader, "tool_ignores_stop");
  reader.read("corrupt_output", faults.corrupt_output);
  reader.read("subscribe_fails", faults.subscribe_fails);
  reader.read("health_info_fails", faults.health_info_fails);
  reader.read("configure_fails", faults.configure_fails);
  reader.read("activate_fails", faults.activate_fails);
  reader.read("write_fails", faults.write_fails);
  reader.read("read_fails", faults.read_fails);
  faults.aer_correctable_per_min = read_link_error_rate(reader, "aer_correctable_per_min");
  faults.port_aer_correctable_per_min =
      read_link_error_rate(reader, "port_aer_correctable_per_min");
  faults.aer_nonfatal_after_s = read_timed_tool_fault(reader, "aer_nonfatal_after_s");
  faults.aer_fatal_after_s = read_timed_tool_fault(reader, "aer_fatal_after_s");
  faults.link_retrains_after_s = read_link_retrain(reader, "link_retrains_after_s");
  if (const json* alarm_value = reader.child("alarm")) {
    AlarmFault alarm;
    ObjectReader alarm_reader(*alarm_value, reader.path("alarm"));
    alarm_reader.read("event", alarm.event);
    alarm_reader.read("network", alarm.network);
    alarm_reader.read("after_s", alarm.after_s);
    alarm_reader.finish();
    static const std::set<std::string> events = {"overcurrent", "red_temperature",
                                                 "orange_temperature", "other"};
    // An alarm without an event keeps the record's default, which then has to pass this same test.
    if (!events.count(alarm.event)) {
      ObjectReader::fail(alarm_reader.path("event"),
                         "must be \"overcurrent\", \"red_temperature\", \"orange_temperature\" or "
                         "\"other\"");
    }
    faults.alarm = alarm;
  }
  reader.finish();
  return faults;
}

// Each key is optional on its own: {"width": 2} changes the width and keeps the other defaults.
LinkDescription read_link(const json& value, const std::string& where) {
  LinkDescription link;
  ObjectReader reader(value, where);
  reader.read("speed", link.speed);
  reader.read("width", link.width);
  reader.read("max_speed", link.max_speed);
  reader.read("max_width", link.max_width);
  reader.finish();
  return link;
}

// Keeps the hex digits of the location in upper case: "0000:0a:00.0" gives "QV00000A000".
// Normalised locations have a fixed layout, so different locations give different serials.
std::string default_serial(const std::string& location) {
  std::string digits;
  for (char c : location) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
  }
  return "QV" + digits;
}

DeviceDescription read_device(const json& value, const std::string& where) {
  DeviceDescription device;
  ObjectReader reader(value, where);
  // Location is the one required key. When it is absent the text stays empty, which
  // normalise_location refuses with the same message as a malformed one.
  std::string location;
  reader.read("location", location);
  auto normalised = normalise_location(location);
  if (!normalised)
    ObjectReader::fail(reader.path("location"), "must be a PCIe location like 0000:01:00.0");
  device.location = *normalised;
  reader.read("arch", device.arch);
  reader.read("product_name", device.product_name);
  reader.read("serial", device.serial);
  if (const json* link = reader.child("link")) device.link = read_link(*link, reader.path("link"));
  reader.read("ina231", device.ina231);
  reader.read("ambient_c", device.ambient_c);
  reader.read("theta_c_per_w", device.theta_c_per_w);
  reader.read("tau_s", device.tau_s);
  reader.read("orange_c", device.orange_c);
  reader.read("red_c", device.red_c);
  reader.read("overcurrent_a", device.overcurrent_a);
  reader.read("idle_power_w", device.idle_power_w);
  reader.read("leakage_w_per_c", device.leakage_w_per_c);
  reader.read("throttle_factor", device.throttle_factor);
  if (const json* faults = reader.child("faults"))
    device.faults = read_faults(*faults, reader.path("faults"));
  reader.finish();

  // The leakage limit depends on theta_c_per_w, so that has to be known positive first. With theta
  // at 2, leakage must stay below 0.25.
  require_positive(device.tau_s, reader.path("tau_s"));
  require_positive(device.theta_c_per_w, reader.path("theta_c_per_w"));
  // Leakage feeds back into temperature; at theta x leakage >= 1 the die would run away.
  if (device.leakage_w_per_c < 0 || device.theta_c_per_w * device.leakage_w_per_c >= 0.5) {
    ObjectReader::fail(reader.path("leakage_w_per_c"),
                       "must be 0 or more and below 0.5 / theta_c_per_w");
  }
  // Filled in only now because the name is built from arch, which the description may have
  // changed. An empty string in the description counts as not given.
  if (device.product_name.empty())
    device.product_name = "Quarvel " + device.arch + " PCIe AI Accelerator";
  if (device.serial.empty()) device.serial = default_serial(device.location);
  return device;
}

// Builds its devices through read_device, so they get the same defaults, derived names and serials
// as devices from a file that gives only a location.
PlatformDescription default_host() {
  PlatformDescription platform;
  for (const char* location : {"0000:01:00.0", "0000:02:00.0"}) {
    platform.devices.push_back(read_device(json{{"location", location}}, "devices"));
  }
  return platform;
}

json link_json(const LinkDescription& link) {
  return {{"speed", link.speed},
          {"width", link.width},
          {"max_speed", link.max_speed},
          {"max_width", link.max_width}};
}

// Picks the short form when no network is named, matching the two forms that read_timed_tool_fault
// accepts.
json timed_tool_fault_json(const ToolFault& fault) {
  if (fault.network.empty()) return fault.after_s;
  return {{"after_s", fault.after_s}, {"network", fault.network}};
}

// An absent fault is written as false, which reads back as absent.
json untimed_tool_fault_json(const std::optional<ToolFault>& fault) {
  if (!fault) return false;
  if (fault->network.empty()) return true;
  return {{"network", fault->network}};
}

json faults_json(const Faults& faults) {
  // These keys are written in every case; the ones below appear only when they are set.
  json out = {{"open_fails", faults.open_fails},
              {"tool_ignores_stop", untimed_tool_fault_json(faults.tool_ignores_stop)},
              {"corrupt_output", faults.corrupt_output},
              {"health_info_fails", faults.health_info_fails},
              {"configure_fails", faults.configure_fails},
              {"activate_fails", faults.activate_fails},
              {"write_fails", faults.write_fails},
              {"read_fails", faults.read_fails}};
  // For optionals whose value converts to JSON directly. Faults that are records need their own
  // code below.
  auto put = [&out](const char* key, const auto& optional) {
    if (optional) out[key] = *optional;
  };
  put("temperature_fails_after_s", faults.temperature_fails_after_s);
  put("power_fails_after_s", faults.power_fails_after_s);
  if (faults.tool_exits_after_s)
    out["tool_exits_after_s"] = timed_tool_fault_json(*faults.tool_exits_after_s);
  if (faults.tool_log_closed_streams_after_s) {
    out["tool_log_closed_streams_after_s"] =
        timed_tool_fault_json(*faults.tool_log_closed_streams_after_s);
  }
  put("subscribe_fails", faults.subscribe_fails);
  // The pairs hold pointers so that the optionals are not copied. The object form is used even for
  // an empty network, which reads back as any network.
  for (const auto& [key, rate] :
       {std::pair{"aer_correctable_per_min", &faults.aer_correctable_per_min},
        std::pair{"port_aer_correctable_per_min", &faults.port_aer_correctable_per_min}}) {
    if (*rate) out[key] = {{"per_min", (*rate)->per_min}, {"network", (*rate)->network}};
  }
  if (faults.aer_nonfatal_after_s)
    out["aer_nonfatal_after_s"] = timed_tool_fault_json(*faults.aer_nonfatal_after_s);
  if (faults.aer_fatal_after_s)
    out["aer_fatal_after_s"] = timed_tool_fault_json(*faults.aer_fatal_after_s);
  if (const auto& retrain = faults.link_retrains_after_s) {
    out["link_retrains_after_s"] = {{"after_s", retrain->after_s},
                                    {"speed", retrain->speed},
                                    {"width", retrain->width},
                                    {"network", retrain->network}};
  }
  if (faults.alarm) {
    out["alarm"] = {{"event", faults.alarm->event},
                    {"network", faults.alarm->network},
                    {"after_s", faults.alarm->after_s}};
  }
  return out;
}

}  // namespace

// Compares file names only, so "basic_model.qnf" selects that file in whatever folder it lies. Two
// networks of the same name in different folders cannot be told apart.
bool network_selected(const std::string& selector, const std::string& network_path) {
  return selector.empty() || std::filesystem::path(selector).filename() ==
                                 std::filesystem::path(network_path).filename();
}

bool ToolFault::applies_to(const std::string& network_path) const {
  return network_selected(network, network_path);
}

// Accepts either case of hex digits, as the text is normalised before the comparison. Malformed
// text gives null just like an unknown location. The pointer leads into devices and is invalid
// once that list is changed or destroyed.
const DeviceDescription* PlatformDescription::find(const std::string& location) const {
  auto normalised = normalise_location(location);
  if (!normalised) return nullptr;
  for (const auto& device : devices) {
    if (device.location == *normalised) return &device;
  }
  return nullptr;
}

std::optional<std::string> normalise_location(const std::string& text) {
  // Needs the four-digit domain, so "01:00.0" is refused. The device part ends at 1f and the
  // function at 7, the PCI limits. Being static, the pattern is compiled only once.
  static const std::regex pattern("^[0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-1][0-9a-fA-F]\\.[0-7]$");
  if (!std::regex_match(text, pattern)) return std::nullopt;
  std::string lower = text;
  // tolower is undefined for negative char values, hence the unsigned parameter. Lower case gives
  // each location one spelling, which lookups and the duplicate check rely on.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// An unknown name is no error here; it gives 0.
unsigned architecture_code(const std::string& arch) {
  if (arch == "QV100") return 1;
  if (arch == "QV100L") return 2;
  return 0;
}

PlatformDescription parse_description(const std::string& json_text) {
  // Blank text means the default host; the launcher passes "" when no platform file is named.
  if (json_text.find_first_not_of(" \t\r\n") == std::string::npos) return default_host();
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::exception& e) {
    // Parser errors are rethrown as the same type as content faults, so callers handle a single
    // kind.
    throw std::runtime_error(std::string("platform description: ") + e.what());
  }
  PlatformDescription platform;
  ObjectReader reader(document, "");
  reader.read("time_scale", platform.time_scale);
  require_positive(platform.time_scale, "time_scale");
  reader.read("scan_fails", platform.scan_fails);
  if (const json* host = reader.child("host")) {
    ObjectReader host_reader(*host, "host");
    host_reader.read("pcie_budget_mbps", platform.host.pcie_budget_mbps);
    host_reader.finish();
    require_positive(platform.host.pcie_budget_mbps, "host.pcie_budget_mbps");
  }
  // Fetched before finish() so that the key counts as known; the list itself is read afterwards.
  const json* devices = reader.child("devices");
  reader.finish();
  // Without a list the two default devices are used, along with the settings read above. An empty
  // list is different: it gives a platform with no devices.
  if (!devices) {
    platform.devices = default_host().devices;
    return platform;
  }
  if (!devices->is_array()) ObjectReader::fail("devices", "must be a list");
  for (std::size_t i = 0; i < devices->size(); ++i) {
    // The index in the path is the position in the file, as sorting comes only later.
    platform.devices.push_back(read_device((*devices)[i], "devices[" + std::to_string(i) + "]"));
  }
  // Sorting brings equal locations together, so comparing neighbours finds every duplicate. As
  // locations are normalised, "0000:0A:00.0" and "0000:0a:00.0" count as the same device.
  std::sort(platform.devices.begin(), platform.devices.end(),
            [](const auto& a, const auto& b) { return a.location < b.location; });
  for (std::size_t i = 1; i < platform.devices.size(); ++i) {
    if (platform.devices[i].location == platform.devices[i - 1].location) {
      ObjectReader::fail("devices", "name " + platform.devices[i].location + " twice");
    }
  }
  return platform;
}

std::string to_json(const PlatformDescription& platform) {
  // Made an array explicitly: a default json is null, and a platform without devices would then
  // read back as one with the default devices.
  json devices = json::array();
  for (const auto& d : platform.devices) {
    devices.push_back({{"location", d.location},
                       {"arch", d.arch},
                       {"product_name", d.product_name},
                       {"serial", d.serial},
                       {"link", link_json(d.link)},
                       {"ina231", d.ina231},
                       {"ambient_c", d.ambient_c},
                       {"theta_c_per_w", d.theta_c_per_w},
                       {"tau_s", d.tau_s},
                       {"orange_c", d.orange_c},
                       {"red_c", d.red_c},
                       {"overcurrent_a", d.overcurrent_a},
                       {"idle_power_w", d.idle_power_w},
                       {"leakage_w_per_c", d.leakage_w_per_c},
                       {"throttle_factor", d.throttle_factor},
                       {"faults", faults_json(d.faults)}});
  }
  // Includes values that parsing filled in, such as product names and serials, so a reader of this
  // text need not derive them again.
  json out = {{"time_scale", platform.time_scale},
              {"scan_fails", platform.scan_fails},
              {"host", {{"pcie_budget_mbps", platform.host.pcie_budget_mbps}}},
              {"devices", devices}};
  return out.dump(2) + "\n";
}

}  // namespace quarvelsim
