#pragma once

#include <string>
#include <vector>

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

/// What a module asks of the host's PCIe in each direction: the data rates of its network with
/// the host to itself, in Mbit/s.
struct LinkDemand {
  double send_mbps = 0;
  double recv_mbps = 0;
};

/// The rates of `network` on `device` with the host to itself: its compute-bound rate, capped in
/// each direction by the link (not by the host).
InferenceRates standalone_rates(const NetworkFile& network, const DeviceDescription& device);

/// The demand of a module running at `rates`.
LinkDemand demand_of(const InferenceRates& rates);

/// The share (0..1] of its standalone frame rate a module with demand `own` gets while `others`
/// load the host too. Each direction's budget is shared fairly among the modules that load that
/// direction: one that asks for less than an equal share keeps what it asks for and leaves the
/// rest to the others. The modules' rates in a direction never add up to more than the budget.
double host_share(const LinkDemand& own, const std::vector<LinkDemand>& others,
                  const HostDescription& host);

/// The rates of `network` on `device` while `others` load the host; scaled down while throttled.
InferenceRates inference_rates(const NetworkFile& network, const DeviceDescription& device,
                               const HostDescription& host, const std::vector<LinkDemand>& others,
                               bool throttled);

}  // namespace quarvelsim
