/*
 * Reads and writes the JSON form of a simulated compiled network. Both directions use the same
 * keys, with helpers for the stream lists that inputs and outputs share. Reading checks the format
 * marker before it looks at any other field, and reports each failure as a runtime_error that
 * names the path.
 */
#include "sim/model/network_file.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sim/model/file_io.h"

namespace quarvelsim {

using nlohmann::json;

namespace {

// An empty list is written as [], not null, and the streams keep their order.
json streams_json(const std::vector<StreamLayout>& streams) {
  json out = json::array();
  for (const auto& s : streams) out.push_back({{"name", s.name}, {"frame_size", s.frame_size}});
  return out;
}

std::vector<StreamLayout> streams_from_json(const json& in) {
  std::vector<StreamLayout> streams;
  for (const auto& s : in) {
    streams.push_back({s.at("name").get<std::string>(), s.at("frame_size").get<std::size_t>()});
  }
  return streams;
}

}  // namespace

double NetworkFile::compute_fps(const std::string& arch) const {
  auto it = fps.find(arch);
  if (it != fps.end()) return it->second;
  // 0 stands for no rate seen yet. With rates of 30 and 20, an unlisted architecture gets 20; with
  // no rates at all the result is 0, which a caller must not divide by.
  double lowest = 0;
  for (const auto& [name, rate] : fps) lowest = lowest == 0 ? rate : std::min(lowest, rate);
  return lowest;
}

std::string to_json(const NetworkFile& network) {
  json groups = json::array();
  for (const auto& g : network.network_groups) {
    groups.push_back({{"name", g.name},
                      {"inputs", streams_json(g.inputs)},
                      {"outputs", streams_json(g.outputs)}});
  }
  const json out = {{"format", NETWORK_FORMAT},
                    {"network", network.name},
                    {"power_w", network.power_w},
                    {"fps", network.fps},
                    {"h2d_bytes_per_frame", network.h2d_bytes_per_frame},
                    {"d2h_bytes_per_frame", network.d2h_bytes_per_frame},
                    {"network_groups", groups}};
  return out.dump(2) + "\n";
}

NetworkFile read_network_file(const std::filesystem::path& path) {
  const auto text = read_whole_file(path);
  if (!text) throw std::runtime_error("cannot open network file " + path.string());
  try {
    const json in = json::parse(*text);
    // The object test comes first because value() throws on other JSON kinds. A missing marker
    // reads as empty text and fails the comparison.
    if (!in.is_object() || in.value("format", "") != NETWORK_FORMAT) {
      // This is no json::exception, so it passes the catch below with its message unchanged.
      throw std::runtime_error(path.string() + " is not a compiled network file");
    }
    NetworkFile network;
    // From here each key is required: at() throws when one is missing, so the defaults in the
    // struct never fill a gap in a file.
    network.name = in.at("network").get<std::string>();
    network.power_w = in.at("power_w").get<double>();
    network.fps = in.at("fps").get<std::map<std::string, double>>();
    network.h2d_bytes_per_frame = in.at("h2d_bytes_per_frame").get<std::uint64_t>();
    network.d2h_bytes_per_frame = in.at("d2h_bytes_per_frame").get<std::uint64_t>();
    for (const auto& g : in.at("network_groups")) {
      network.network_groups.push_back({g.at("name").get<std::string>(),
                                        streams_from_json(g.at("inputs")),
                                        streams_from_json(g.at("outputs"))});
    }
    return network;
  } catch (const json::exception& e) {
    // Covers broken syntax as well as missing or mistyped fields, and keeps the parser's own
    // reason in the message.
    throw std::runtime_error(path.string() + " is not a compiled network file: " + e.what());
  }
}

}  // namespace quarvelsim
