#include "sim/model/rates.h"

#include <algorithm>
#include <cstdlib>

namespace quarvelsim {
namespace {

// Max-min fair allocation of one direction's budget: what the module asking `own` gets when
// `others` ask the rest.
double fair_allocation(double own, std::vector<double> others, double budget) {
  others.push_back(own);
  std::sort(others.begin(), others.end());
  double left = budget;
  for (std::size_t i = 0; i < others.size(); ++i) {
    const double equal_share = left / static_cast<double>(others.size() - i);
    if (others[i] >= equal_share) return std::min(own, equal_share);
    left -= others[i];
  }
  return own;  // everyone got what they asked for
}

}  // namespace

double usable_link_mbps(const std::string& speed_text, unsigned width) {
  const double gt_per_s = std::strtod(speed_text.c_str(), nullptr);
  // Up to 5 GT/s lanes carry 8b/10b code, from 8 GT/s on 128b/130b.
  const double encoding = gt_per_s < 8 ? 8.0 / 10.0 : 128.0 / 130.0;
  return std::max(0.0, gt_per_s) * 1000 * encoding * width * LINK_EFFICIENCY;
}

InferenceRates standalone_rates(const NetworkFile& network, const DeviceDescription& device) {
  const double link_mbps = usable_link_mbps(device.link.speed, device.link.width);
  double fps = network.compute_fps(device.arch);
  for (const auto bytes : {network.h2d_bytes_per_frame, network.d2h_bytes_per_frame}) {
    if (bytes > 0) fps = std::min(fps, link_mbps * 1e6 / (static_cast<double>(bytes) * 8));
  }
  InferenceRates rates;
  rates.fps = fps;
  rates.send_mbps = fps * static_cast<double>(network.h2d_bytes_per_frame) * 8 / 1e6;
  rates.recv_mbps = fps * static_cast<double>(network.d2h_bytes_per_frame) * 8 / 1e6;
  return rates;
}

LinkDemand demand_of(const InferenceRates& rates) {
  return {rates.send_mbps, rates.recv_mbps};
}

double host_share(const LinkDemand& own, const std::vector<LinkDemand>& others,
                  const HostDescription& host) {
  // A frame needs both its directions, so the scarcer one sets the module's rate; what it then
  // leaves unused in the other direction is not handed on, so no direction is ever oversold.
  double share = 1;
  for (const auto member : {&LinkDemand::send_mbps, &LinkDemand::recv_mbps}) {
    const double asked = own.*member;
    if (asked <= 0) continue;
    std::vector<double> rest;
    for (const auto& other : others) rest.push_back(other.*member);
    share = std::min(share, fair_allocation(asked, rest, host.pcie_budget_mbps) / asked);
  }
  return share;
}

InferenceRates inference_rates(const NetworkFile& network, const DeviceDescription& device,
                               const HostDescription& host, const std::vector<LinkDemand>& others,
                               bool throttled) {
  InferenceRates rates = standalone_rates(network, device);
  double scale = host_share(demand_of(rates), others, host);
  if (throttled) scale *= device.throttle_factor;
  rates.fps *= scale;
  rates.send_mbps *= scale;
  rates.recv_mbps *= scale;
  return rates;
}

}  // namespace quarvelsim
