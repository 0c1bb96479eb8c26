#include "sim/model/rates.h"

#include <algorithm>
#include <cstdlib>

namespace quarvelsim {

double usable_link_mbps(const std::string& speed_text, unsigned width) {
  const double gt_per_s = std::strtod(speed_text.c_str(), nullptr);
  // Up to 5 GT/s lanes carry 8b/10b code, from 8 GT/s on 128b/130b.
  const double encoding = gt_per_s < 8 ? 8.0 / 10.0 : 128.0 / 130.0;
  return std::max(0.0, gt_per_s) * 1000 * encoding * width * LINK_EFFICIENCY;
}

InferenceRates inference_rates(const NetworkFile& network, const DeviceDescription& device,
                               const HostDescription& host, unsigned loaded_modules,
                               bool throttled) {
  const double share = host.pcie_budget_mbps / std::max(1u, loaded_modules);
  const double channel_mbps =
      std::min(usable_link_mbps(device.link.speed, device.link.width), share);
  double fps = network.compute_fps(device.arch);
  for (const auto bytes : {network.h2d_bytes_per_frame, network.d2h_bytes_per_frame}) {
    if (bytes > 0) fps = std::min(fps, channel_mbps * 1e6 / (static_cast<double>(bytes) * 8));
  }
  if (throttled) fps *= device.throttle_factor;
  InferenceRates rates;
  rates.fps = fps;
  rates.send_mbps = fps * static_cast<double>(network.h2d_bytes_per_frame) * 8 / 1e6;
  rates.recv_mbps = fps * static_cast<double>(network.d2h_bytes_per_frame) * 8 / 1e6;
  return rates;
}

}  // namespace quarvelsim
