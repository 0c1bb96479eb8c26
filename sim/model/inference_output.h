#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvelsim {

/// The output frame of `output_size` bytes that a healthy module computes with the network
/// named `network` from one frame per input stream. Any change of an input byte changes it.
std::vector<std::uint8_t> compute_output_frame(const std::string& network,
                                               const std::vector<std::vector<std::uint8_t>>& inputs,
                                               std::size_t output_size);

}  // namespace quarvelsim
