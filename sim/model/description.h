#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarvelsim {

/// An alarm the module raises on its own some time after a network starts.
struct AlarmFault {
  std::string event;    // "overcurrent", "red_temperature", "orange_temperature" or "other"
  std::string network;  // network file name; empty: any network
  double after_s = 0;   // virtual seconds after the network started
};

/// A misbehaviour of the inference tool, in every run or only in runs of one network.
struct ToolFault {
  double after_s = 0;   // virtual seconds of the tool's run (unused where no time applies)
  std::string network;  // network file name; empty: any network

  /// Whether the fault applies to a run of `network_path` (compared by file name).
  bool applies_to(const std::string& network_path) const;
};

/// Whether a fault's network selector (a file name; empty: any network) picks `network_path`,
/// compared by file name.
bool network_selected(const std::string& selector, const std::string& network_path);

/// Link errors counted while the module carries load, in every run or only in runs of one network.
struct LinkErrorRate {
  double per_min = 0;   // errors per virtual minute of load
  std::string network;  // network file name; empty: any network
};

/// The link retraining to a lower speed or width after that many seconds of load.
struct LinkRetrain {
  double after_s = 0;   // virtual seconds of load (of the selected network)
  std::string speed;    // the kernel's speed text, e.g. "2.5 GT/s PCIe"
  unsigned width = 1;   // lanes
  std::string network;  // network file name; empty: any network
};

/// Misbehaviour injected into one module, its runtime or its inference tool.
struct Faults {
  bool open_fails = false;
  std::optional<double> temperature_fails_after_s;  // session seconds
  std::optional<double> power_fails_after_s;        // session seconds
  std::optional<ToolFault> tool_exits_after_s;
  std::optional<ToolFault> tool_log_closed_streams_after_s;
  std::optional<ToolFault> tool_ignores_stop;
  bool corrupt_output = false;
  std::optional<unsigned> subscribe_fails;  // notification id whose registration is refused
  std::optional<AlarmFault> alarm;
  // Runtime calls that fail with a runtime error status.
  bool health_info_fails = false;
  bool configure_fails = false;
  bool activate_fails = false;
  bool write_fails = false;
  bool read_fails = false;
  // The PCIe link under load; times and rates count virtual seconds of load, not of the session.
  std::optional<LinkErrorRate> aer_correctable_per_min;       // at the module
  std::optional<LinkErrorRate> port_aer_correctable_per_min;  // at the port above it
  std::optional<ToolFault> aer_nonfatal_after_s;              // one error at the module
  std::optional<ToolFault> aer_fatal_after_s;                 // one error at the module
  std::optional<LinkRetrain> link_retrains_after_s;

  /// Whether any fault changes the link's counters or its speed and width.
  bool touch_link() const {
    return aer_correctable_per_min || port_aer_correctable_per_min || aer_nonfatal_after_s ||
           aer_fatal_after_s || link_retrains_after_s;
  }
};

struct LinkDescription {
  std::string speed = "8.0 GT/s PCIe";
  unsigned width = 4;
  std::string max_speed = "8.0 GT/s PCIe";
  unsigned max_width = 4;
};

/// One module as the host sees it, with its cooling.
struct DeviceDescription {
  std::string location;  // normalised: 0000:01:00.0
  std::string arch = "QV100";
  std::string product_name;
  std::string serial;
  LinkDescription link;
  bool ina231 = true;
  double ambient_c = 35;
  double theta_c_per_w = 5;
  double tau_s = 240;  // inside the time constants real modules show (200 to 3000 s)
  int orange_c = 100;
  int red_c = 110;
  double overcurrent_a = 2.35;
  double idle_power_w = 1.0;      // at 25 C
  double leakage_w_per_c = 0.01;  // extra power per degree above 25 C
  double throttle_factor = 0.6;   // power and frame-rate scale while throttling
  Faults faults;
};

struct HostDescription {
  double pcie_budget_mbps = 40000;  // per direction, shared by all loaded modules
};

struct PlatformDescription {
  double time_scale = 1;
  bool scan_fails = false;
  HostDescription host;
  std::vector<DeviceDescription> devices;  // sorted by location

  /// The module at `location` (any case), or null.
  const DeviceDescription* find(const std::string& location) const;
};

/// Reads a platform description; an empty text gives the default host.
/// Raises std::runtime_error naming the offending key.
PlatformDescription parse_description(const std::string& json_text);

/// The description as JSON text that parse_description reads back unchanged.
std::string to_json(const PlatformDescription& description);

/// The location text in the runtime's form (lower case, DDDD:BB:DD.F), or nullopt.
std::optional<std::string> normalise_location(const std::string& text);

/// The runtime's architecture code of an architecture name: 1 QV100, 2 QV100L, 0 otherwise.
unsigned architecture_code(const std::string& arch);

}  // namespace quarvelsim
