/*
 * Works out error counts and link speed from the seconds of load a module has carried. Nothing
 * here is stored: the same state, faults and time give the same figures, so counters need no place
 * in the state.
 */
#include "sim/model/link_health.h"

#include <cmath>

namespace quarvelsim {
namespace {

// Rounds down to whole errors: at 2 per minute, 90 seconds give 3 and 89 still give 2.
std::uint64_t errors_at_rate(const std::optional<LinkErrorRate>& rate, const DeviceState& state,
                             double now) {
  if (!rate) return 0;
  return static_cast<std::uint64_t>(
      std::floor(selected_load_s(state, rate->network, now) * rate->per_min / 60));
}

// Goes from 0 to 1 once the load time reaches after_s, and no higher.
std::uint64_t error_after(const std::optional<ToolFault>& fault, const DeviceState& state,
                          double now) {
  return fault && selected_load_s(state, fault->network, now) >= fault->after_s ? 1 : 0;
}

}  // namespace

double selected_load_s(const DeviceState& state, const std::string& selector, double now) {
  double seconds = 0;
  for (const auto& [network, load_s] : state.load_s_by_network) {
    if (network_selected(selector, network)) seconds += load_s;
  }
  // The running load is not in the totals until end_load adds it, so its time counts once.
  if (state.load && network_selected(selector, state.load->network))
    seconds += std::max(0.0, now - state.load->started_at);
  return seconds;
}

LinkFigures link_figures(const DeviceDescription& device, const DeviceState& state, double now) {
  const Faults& faults = device.faults;
  LinkFigures figures;
  figures.correctable = errors_at_rate(faults.aer_correctable_per_min, state, now);
  figures.port_correctable = errors_at_rate(faults.port_aer_correctable_per_min, state, now);
  figures.nonfatal = error_after(faults.aer_nonfatal_after_s, state, now);
  figures.fatal = error_after(faults.aer_fatal_after_s, state, now);
  figures.speed = device.link.speed;
  figures.width = device.link.width;
  // Ended loads stay in the sum, so the link remains retrained after the load is gone.
  if (const auto& retrain = faults.link_retrains_after_s;
      retrain && selected_load_s(state, retrain->network, now) >= retrain->after_s) {
    figures.speed = retrain->speed;
    figures.width = retrain->width;
  }
  return figures;
}

DeviceDescription retrained(const DeviceDescription& device, const LinkRetrain& retrain) {
  DeviceDescription copy = device;
  copy.link.speed = retrain.speed;
  copy.link.width = retrain.width;
  return copy;
}

}  // namespace quarvelsim
