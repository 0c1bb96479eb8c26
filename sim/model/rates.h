#pragma once

#include <string>

#include "sim/model/description.h"
#include "sim/model/network_file.h"

namespace quarvelsim {

/// Share of a link's line rate left for payload after packet and flow-control overhead.
inline constexpr double LINK_EFFICIENCY = 0.8;

/// Payload rate of one direction of a link, in Mbit/s, from the kernel's speed text
/// ("8.0 GT/s PCIe") and the width; 0 for a text without a speed.
double usable_link_mbps(const std::string& speed_text, unsigned width);

/// What a running network achieves: frames per second and the data rates in Mbit/s.
struct InferenceRates {
  double fps = 0;
  double send_mbps = 0;  // host to device
  double recv_mbps = 0;  // device to host
};

/// The rates of `network` on `device`: its compute-bound rate, capped in each direction by the
/// link and by the host's PCIe budget split among `loaded_modules`; scaled down while throttled.
InferenceRates inference_rates(const NetworkFile& network, const DeviceDescription& device,
                               const HostDescription& host, unsigned loaded_modules,
                               bool throttled);

}  // namespace quarvelsim
