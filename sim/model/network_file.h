#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarvelsim {

/// The format marker of a simulated compiled network.
inline constexpr char NETWORK_FORMAT[] = "quarvelsim-qnf/1";

struct StreamLayout {
  std::string name;
  std::size_t frame_size = 0;  // bytes
};

struct NetworkGroupLayout {
  std::string name;
  std::vector<StreamLayout> inputs;
  std::vector<StreamLayout> outputs;
};

/// A simulated compiled network (.qnf): what it costs the module and how it moves data.
struct NetworkFile {
  std::string name;
  double power_w = 0;                 // draw while it runs, at 25 C
  std::map<std::string, double> fps;  // compute-bound frame rate per architecture
  std::uint64_t h2d_bytes_per_frame = 0;
  std::uint64_t d2h_bytes_per_frame = 0;
  std::vector<NetworkGroupLayout> network_groups;

  /// The compute-bound frame rate on `arch`; an architecture without a figure gets the lowest.
  double compute_fps(const std::string& arch) const;
};

std::string to_json(const NetworkFile& network);

/// Reads a network file. Raises std::runtime_error when it cannot be read or is not one.
NetworkFile read_network_file(const std::filesystem::path& path);

}  // namespace quarvelsim
