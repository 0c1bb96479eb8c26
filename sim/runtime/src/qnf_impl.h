#pragma once

#include <quarvelrt/quarvelrt.h>

#include "sim/model/network_file.h"

/// What a loaded compiled network holds in the simulation.
class quarvelrt::Qnf::Impl {
 public:
  explicit Impl(quarvelsim::NetworkFile network_file) : network(std::move(network_file)) {}
  const quarvelsim::NetworkFile network;
};
