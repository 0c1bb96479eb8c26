#pragma once

#include <cstdint>
#include <string>

#include "sim/model/description.h"
#include "sim/model/device_state.h"

namespace quarvelsim {

/// Virtual seconds the module has carried load of the networks `selector` picks (a file name;
/// empty: every network) up to `now`, the running load included.
double selected_load_s(const DeviceState& state, const std::string& selector, double now);

/// What the kernel would count on a module's link and the link it would report.
struct LinkFigures {
  std::uint64_t correctable = 0;  // at the module
  std::uint64_t nonfatal = 0;
  std::uint64_t fatal = 0;
  std::uint64_t port_correctable = 0;  // at the port above the module
  std::string speed;                   // the kernel's text
  unsigned width = 0;
};

/// The link figures of `device` at virtual time `now`, from its faults and its load so far.
LinkFigures link_figures(const DeviceDescription& device, const DeviceState& state, double now);

/// `device` with its link retrained to the fault's speed and width.
DeviceDescription retrained(const DeviceDescription& device, const LinkRetrain& retrain);

}  // namespace quarvelsim
