#include "sim/generator/network_catalog.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "sim/model/inference_output.h"
#include "sim/model/rates.h"

namespace quarvelsim {
namespace {

constexpr std::size_t IMAGE_FRAME = 224 * 224 * 3;
constexpr std::size_t CLASSES_FRAME = 1000;
constexpr std::uint64_t LOOPBACK_WIDE = 128ull * 128 * 512 * 2;  // two channels of 128x128x512
constexpr std::uint64_t LOOPBACK_NARROW = LOOPBACK_WIDE / 256;

// Bytes per frame that make one Gen 3 lane carry `fps` frames per second: the performance
// networks are bandwidth-bound on narrow links at the reference figures.
std::uint64_t bytes_for_lane_rate(double fps) {
  return static_cast<std::uint64_t>(
      std::llround(usable_link_mbps("8.0 GT/s PCIe", 1) * 1e6 / 8 / fps));
}

NetworkFile network(const std::string& name, double power_w, double fps_qv100, double fps_qv100l,
                    std::uint64_t h2d, std::uint64_t d2h) {
  NetworkFile n;
  n.name = name;
  n.power_w = power_w;
  n.fps = {{"QV100", fps_qv100}, {"QV100L", fps_qv100l}};
  n.h2d_bytes_per_frame = h2d;
  n.d2h_bytes_per_frame = d2h;
  n.network_groups = {{name, {{name + "/input_layer1", h2d}}, {{name + "/output_layer1", d2h}}}};
  return n;
}

void write_bytes(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// The performance networks of one architecture: the compute-bound rate, reached from x2 (basic)
// or x4 (heavy) on, and the rate one Gen 3 lane carries, below which narrower links hold them.
struct PerformanceFigures {
  double basic_fps;
  double basic_lane_fps;
  double heavy_fps;
  double heavy_lane_fps;
};

PerformanceFigures performance_figures(const std::string& arch) {
  // QV100: basic 1327 compute, 663 per lane; heavy 31 compute, 12 per lane.
  if (arch != "QV100L") return {1327.4, 663.4, 31.2, 12.2};
  // QV100L: basic 502 compute, 501 per lane;
  // heavy 14 compute, 3 per lane (x4 gives 12: no link model gives 3, 6 and 14 together).
  return {502.3, 501.5, 14.2, 3.02};
}

}  // namespace

std::vector<CatalogEntry> network_catalog(const std::string& arch) {
  std::vector<CatalogEntry> entries;
  auto add = [&entries](const std::string& folder, const std::string& stem, NetworkFile n) {
    entries.push_back({folder, stem + ".qnf", std::move(n)});
  };
  // Loopbacks: far more compute than any link carries, so they measure the link.
  add("pcie_throughput", "loopback128_128_512_2ch_downscale_x256_no_seq",
      network("loopback128_128_512_2ch_downscale_x256_no_seq", 2.5, 5000, 5000, LOOPBACK_WIDE,
              LOOPBACK_NARROW));
  add("pcie_throughput", "loopback128_128_512_2ch_upscale_x256_no_seq",
      network("loopback128_128_512_2ch_upscale_x256_no_seq", 2.5, 5000, 5000, LOOPBACK_NARROW,
              LOOPBACK_WIDE));
  const PerformanceFigures perf = performance_figures(arch);
  add("performance", "basic_model",
      network("basic_model", 3.5, perf.basic_fps, perf.basic_fps,
              bytes_for_lane_rate(perf.basic_lane_fps), 4004));
  add("performance", "heavy_load",
      network("heavy_load", 5.0, perf.heavy_fps, perf.heavy_fps,
              bytes_for_lane_rate(perf.heavy_lane_fps), 4004));
  // Four clearly different powers for the line fit of die temperature against power.
  for (const auto& [stem, power] : {std::pair{"1", 1.5}, {"28", 3.0}, {"48", 4.5}, {"57", 6.0}}) {
    add("thermal", stem, network(stem, power, 800, 300, IMAGE_FRAME, CLASSES_FRAME));
  }
  // The ladder: on the default host only the last rung draws more than the over-current limit.
  for (const auto& [stem, power] :
       {std::pair{"67", 4.0}, {"77", 4.6}, {"96", 5.7}, {"108", 6.4}, {"118", 6.9}, {"128", 7.8}}) {
    add("overcurrent", stem, network(stem, power, 600, 250, IMAGE_FRAME, CLASSES_FRAME));
  }
  add("inference_difference", "resnet_v1_50",
      network("resnet_v1_50", 3.0, 1400, 520, IMAGE_FRAME, CLASSES_FRAME));
  return entries;
}

std::vector<std::uint8_t> inference_input() {
  // A fixed pseudo-random image, the same on every build.
  std::vector<std::uint8_t> frame(IMAGE_FRAME);
  std::uint32_t state = 20240611;
  for (auto& byte : frame) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return frame;
}

void write_data_tree(const std::filesystem::path& root) {
  for (const auto& arch : DATA_ARCHITECTURES) {
    for (const auto& entry : network_catalog(arch)) {
      const auto dir = root / entry.folder / arch;
      std::filesystem::create_directories(dir);
      const std::string text = to_json(entry.network);
      write_bytes(dir / entry.file, text.data(), text.size());
      if (entry.folder != "inference_difference") continue;
      const auto input = inference_input();
      const auto& output_layout = entry.network.network_groups.at(0).outputs.at(0);
      const auto reference =
          compute_output_frame(entry.network.name, {input}, output_layout.frame_size);
      write_bytes(dir / "input.bin", input.data(), input.size());
      write_bytes(dir / "reference_output.bin", reference.data(), reference.size());
    }
  }
}

}  // namespace quarvelsim
