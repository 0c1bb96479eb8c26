#include "sim/generator/network_catalog.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "sim/model/physics.h"
#include "sim/model/rates.h"
#include "sim/testing/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarvelsim {
namespace {

namespace fs = std::filesystem;

const NetworkFile& find(const std::string& folder, const std::string& file) {
  static const std::vector<CatalogEntry> catalog = network_catalog();
  for (const auto& entry : catalog) {
    if (entry.folder == folder && entry.file == file) return entry.network;
  }
  throw std::runtime_error("no " + folder + "/" + file + " in the catalog");
}

DeviceDescription module(const std::string& arch, unsigned width,
                         const std::string& speed = "8.0 GT/s PCIe") {
  DeviceDescription device = parse_description("").devices.at(0);
  device.arch = arch;
  device.link.width = width;
  device.link.speed = speed;
  return device;
}

struct RateCase {
  const char* name;
  const char* arch;
  unsigned width;
  const char* network;
  double reference_fps;
  friend void PrintTo(const RateCase& row, std::ostream* out) { *out << row.name; }
};

class ReferenceRateTest : public ::testing::TestWithParam<RateCase> {};

// Both modules of the default host run the same network at once during the performance test.
TEST_P(ReferenceRateTest, HealthyModuleOnTheDefaultHostMeetsItsReference) {
  const RateCase& c = GetParam();
  const HostDescription host = parse_description("").host;
  for (unsigned loaded : {1u, 2u}) {
    const double fps = inference_rates(find("performance", c.network), module(c.arch, c.width),
                                       host, loaded, false)
                           .fps;
    EXPECT_NEAR(fps, c.reference_fps, c.reference_fps * 0.03) << loaded << " modules loaded";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReferenceRateTest,
    ::testing::Values(RateCase{"Qv100BasicX4", "QV100", 4, "basic_model.qnf", 1327},
                      RateCase{"Qv100HeavyX4", "QV100", 4, "heavy_load.qnf", 31},
                      RateCase{"Qv100lBasicX4", "QV100L", 4, "basic_model.qnf", 502},
                      RateCase{"Qv100lHeavyX4", "QV100L", 4, "heavy_load.qnf", 14},
                      RateCase{"Qv100BasicX2", "QV100", 2, "basic_model.qnf", 1325},
                      RateCase{"Qv100BasicX1", "QV100", 1, "basic_model.qnf", 663},
                      RateCase{"Qv100HeavyX2", "QV100", 2, "heavy_load.qnf", 24},
                      RateCase{"Qv100HeavyX1", "QV100", 1, "heavy_load.qnf", 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkCatalogTest, SlowerLinkLowersABandwidthBoundRate) {
  const HostDescription host;
  const NetworkFile& heavy = find("performance", "heavy_load.qnf");
  const double gen3 = inference_rates(heavy, module("QV100", 1), host, 1, false).fps;
  const double gen2 =
      inference_rates(heavy, module("QV100", 1, "5.0 GT/s PCIe"), host, 1, false).fps;
  EXPECT_LT(gen2, gen3 * 0.9);
}

TEST(NetworkCatalogTest, ThrottlingLowersTheFrameRate) {
  const HostDescription host;
  const NetworkFile& basic = find("performance", "basic_model.qnf");
  EXPECT_LT(inference_rates(basic, module("QV100", 4), host, 1, true).fps,
            inference_rates(basic, module("QV100", 4), host, 1, false).fps * 0.9);
}

struct ThroughputCase {
  const char* name;
  unsigned width;
  unsigned modules;  // all loaded at once
  bool above_20_gbit;
  friend void PrintTo(const ThroughputCase& row, std::ostream* out) { *out << row.name; }
};

class ThroughputTest : public ::testing::TestWithParam<ThroughputCase> {};

TEST_P(ThroughputTest, HostTotalComparesWithTwentyGigabits) {
  const HostDescription host = parse_description("").host;
  const ThroughputCase& c = GetParam();
  const auto down =
      inference_rates(find("pcie_throughput", "loopback128_128_512_2ch_downscale_x256_no_seq.qnf"),
                      module("QV100", c.width), host, c.modules, false);
  const auto up =
      inference_rates(find("pcie_throughput", "loopback128_128_512_2ch_upscale_x256_no_seq.qnf"),
                      module("QV100", c.width), host, c.modules, false);
  EXPECT_EQ(c.modules * down.send_mbps / 1000 > 20, c.above_20_gbit) << down.send_mbps;
  EXPECT_EQ(c.modules * up.recv_mbps / 1000 > 20, c.above_20_gbit) << up.recv_mbps;
  EXPECT_LT(down.recv_mbps, down.send_mbps / 100);  // each loads one direction
  EXPECT_LT(up.send_mbps, up.recv_mbps / 100);
}

INSTANTIATE_TEST_SUITE_P(Rows, ThroughputTest,
                         ::testing::Values(ThroughputCase{"TwoModulesX4", 4, 2, true},
                                           ThroughputCase{"OneModuleX4", 4, 1, true},
                                           ThroughputCase{"OneModuleX1", 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The current a rung draws on the default host: when it starts on an idle module, and once settled.
std::pair<double, double> ladder_current(const std::string& file) {
  const DeviceDescription device = module("QV100", 4);
  const double power = find("overcurrent", file).power_w;
  DeviceState state = idle_state(device, 0);
  state.throttling = false;
  state.load = Load{file, "hw_only", power, 0, 0, 0};
  const double at_start = power_w(device, state) / SUPPLY_VOLTAGE;
  state.temperature_c = settled_temperature(device, power);
  return {at_start, power_w(device, state) / SUPPLY_VOLTAGE};
}

TEST(NetworkCatalogTest, OnlyTheHeaviestRungTripsOvercurrentOnTheDefaultHost) {
  const double limit = module("QV100", 4).overcurrent_a;
  for (const char* rung : {"67.qnf", "77.qnf", "96.qnf", "108.qnf", "118.qnf"}) {
    EXPECT_LT(ladder_current(rung).second, limit - 0.05) << rung;
  }
  EXPECT_GT(ladder_current("128.qnf").first, limit + 0.03);
}

TEST(NetworkCatalogTest, NoShippedNetworkReachesOrangeOnTheDefaultHost) {
  const DeviceDescription device = module("QV100", 4);
  for (const auto& entry : network_catalog()) {
    EXPECT_LT(settled_temperature(device, entry.network.power_w), device.orange_c - 10)
        << entry.file;
  }
}

TEST(NetworkCatalogTest, ThermalNetworksHaveClearlyDifferentPowers) {
  std::vector<double> powers;
  for (const char* file : {"1.qnf", "28.qnf", "48.qnf", "57.qnf"})
    powers.push_back(find("thermal", file).power_w);
  EXPECT_TRUE(std::is_sorted(powers.begin(), powers.end()));
  for (std::size_t i = 1; i < powers.size(); ++i) EXPECT_GE(powers[i] - powers[i - 1], 1.0);
}

TEST(NetworkCatalogTest, DataTreeHoldsEveryFileForBothArchitectures) {
  const qit::testing::TempDir temp("quarvelsim-data");
  const fs::path& root = temp.path();
  write_data_tree(root);
  const std::vector<std::string> files = {
      "pcie_throughput/loopback128_128_512_2ch_downscale_x256_no_seq.qnf",
      "pcie_throughput/loopback128_128_512_2ch_upscale_x256_no_seq.qnf",
      "performance/basic_model.qnf",
      "performance/heavy_load.qnf",
      "thermal/1.qnf",
      "thermal/28.qnf",
      "thermal/48.qnf",
      "thermal/57.qnf",
      "overcurrent/67.qnf",
      "overcurrent/77.qnf",
      "overcurrent/96.qnf",
      "overcurrent/108.qnf",
      "overcurrent/118.qnf",
      "overcurrent/128.qnf",
      "inference_difference/resnet_v1_50.qnf",
      "inference_difference/input.bin",
      "inference_difference/reference_output.bin"};
  for (const std::string arch : {"QV100", "QV100L"}) {
    for (const auto& file : files) {
      const fs::path path = root / fs::path(file).parent_path() / arch / fs::path(file).filename();
      EXPECT_TRUE(fs::exists(path)) << path;
      if (path.extension() == ".qnf") {
        EXPECT_NO_THROW(read_network_file(path)) << path;
      }
    }
  }
  EXPECT_EQ(testing::read_text(root / "inference_difference/QV100/input.bin").size(),
            224u * 224 * 3);
}

}  // namespace
}  // namespace quarvelsim
