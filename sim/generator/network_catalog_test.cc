/*
 * Checks that the catalog's figures, run through the simulator's rate, power and temperature
 * models, give the behaviour the tests on simulated modules rely on. Rates come from
 * inference_rates() for a module sharing the host with a list of other link demands, and are
 * compared with reference rows. Power figures go through the thermal model to see which networks
 * pass the over-current limit or come near the orange temperature. host_share() is tested with
 * small numbers of its own, and the last test writes the whole data tree and reads its networks
 * back.
 */
#include "sim/generator/network_catalog.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "sim/model/physics.h"
#include "sim/model/rates.h"
#include "sim/testing/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarvelsim {
namespace {

namespace fs = std::filesystem;

const NetworkFile& find(const std::string& folder, const std::string& file,
                        const std::string& arch = "QV100") {
  // Static because callers keep references to the networks: the catalogs are built at the first
  // call and live until the program ends. An architecture other than these two makes at() throw.
  static const std::map<std::string, std::vector<CatalogEntry>> catalogs = {
      {"QV100", network_catalog("QV100")}, {"QV100L", network_catalog("QV100L")}};
  for (const auto& entry : catalogs.at(arch)) {
    if (entry.folder == folder && entry.file == file) return entry.network;
  }
  throw std::runtime_error("no " + folder + "/" + arch + "/" + file + " in the catalog");
}

// Takes the first device of the default description and changes only architecture and link, so its
// limits and thermal figures remain those of the default host.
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

// The performance test's reference rows for an x86-64 host that a link model can give. Both
// modules of a host run the same network at once during the test.
TEST_P(ReferenceRateTest, HealthyModuleMeetsItsReference) {
  const RateCase& c = GetParam();
  const HostDescription host = parse_description("").host;
  const NetworkFile& network = find("performance", c.network, c.arch);
  const DeviceDescription device = module(c.arch, c.width);
  // What a second, identical module would ask of the link when running the same network by itself.
  const LinkDemand twin = demand_of(standalone_rates(network, device));
  // The same reference must hold alone and beside the twin, so the default host's budget has to
  // carry both modules without slowing either.
  for (const auto& others : {std::vector<LinkDemand>{}, std::vector<LinkDemand>{twin}}) {
    const double fps = inference_rates(network, device, host, others, false).fps;
    EXPECT_NEAR(fps, c.reference_fps, c.reference_fps * 0.03) << others.size() + 1 << " modules";
    // The performance test keeps the integer part of the rate.
    EXPECT_NEAR(static_cast<int>(fps), c.reference_fps, c.reference_fps * 0.03);
  }
}

// The basic network on QV100 doubles from x1 to x2, as the link limits it, then stays near 1327 at
// x4, where compute does. The heavy one goes 12, 24, 31 in the same way. QV100L heavy has no x4
// row: four lanes at 3.02 give about 12, below its compute rate of 14.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReferenceRateTest,
    ::testing::Values(RateCase{"Qv100BasicX1", "QV100", 1, "basic_model.qnf", 663},
                      RateCase{"Qv100BasicX2", "QV100", 2, "basic_model.qnf", 1325},
                      RateCase{"Qv100BasicX4", "QV100", 4, "basic_model.qnf", 1327},
                      RateCase{"Qv100HeavyX1", "QV100", 1, "heavy_load.qnf", 12},
                      RateCase{"Qv100HeavyX2", "QV100", 2, "heavy_load.qnf", 24},
                      RateCase{"Qv100HeavyX4", "QV100", 4, "heavy_load.qnf", 31},
                      RateCase{"Qv100lBasicX1", "QV100L", 1, "basic_model.qnf", 501},
                      RateCase{"Qv100lBasicX4", "QV100L", 4, "basic_model.qnf", 502},
                      RateCase{"Qv100lHeavyX1", "QV100L", 1, "heavy_load.qnf", 3},
                      RateCase{"Qv100lHeavyX2", "QV100L", 2, "heavy_load.qnf", 6}),
    [](const auto& info) { return std::string(info.param.name); });

// One lane carries about 12 fps of the heavy network against a compute rate of 31, so the link
// sets the rate and a slower one must show.
TEST(NetworkCatalogTest, SlowerLinkLowersABandwidthBoundRate) {
  const HostDescription host;
  const NetworkFile& heavy = find("performance", "heavy_load.qnf");
  const double gen3 = inference_rates(heavy, module("QV100", 1), host, {}, false).fps;
  const double gen2 =
      inference_rates(heavy, module("QV100", 1, "5.0 GT/s PCIe"), host, {}, false).fps;
  EXPECT_LT(gen2, gen3 * 0.9);
}

// With four lanes the link could carry about 2650 fps, twice the compute rate of 1327, so the drop
// can come only from throttling.
TEST(NetworkCatalogTest, ThrottlingLowersTheFrameRate) {
  const HostDescription host;
  const NetworkFile& basic = find("performance", "basic_model.qnf");
  EXPECT_LT(inference_rates(basic, module("QV100", 4), host, {}, true).fps,
            inference_rates(basic, module("QV100", 4), host, {}, false).fps * 0.9);
}

struct ThroughputCase {
  const char* name;
  unsigned width;
  // At least 1: the test subtracts the module itself, and an unsigned 0 would wrap to a huge
  // count.
  unsigned modules;  // all loaded at once
  bool above_20_gbit;
  friend void PrintTo(const ThroughputCase& row, std::ostream* out) { *out << row.name; }
};

class ThroughputTest : public ::testing::TestWithParam<ThroughputCase> {};

TEST_P(ThroughputTest, HostTotalComparesWithTwentyGigabits) {
  const HostDescription host = parse_description("").host;
  const ThroughputCase& c = GetParam();
  const DeviceDescription device = module("QV100", c.width);
  const NetworkFile& downscale =
      find("pcie_throughput", "loopback128_128_512_2ch_downscale_x256_no_seq.qnf");
  const NetworkFile& upscale =
      find("pcie_throughput", "loopback128_128_512_2ch_upscale_x256_no_seq.qnf");
  for (const NetworkFile* network : {&downscale, &upscale}) {
    // The other modules are copies of the one measured, so its rate times the module count is the
    // host's total.
    const std::vector<LinkDemand> others(c.modules - 1,
                                         demand_of(standalone_rates(*network, device)));
    const auto rates = inference_rates(*network, device, host, others, false);
    // Downscaling loads the direction to the module, upscaling the one back.
    const double loaded = network == &downscale ? rates.send_mbps : rates.recv_mbps;
    const double light = network == &downscale ? rates.recv_mbps : rates.send_mbps;
    EXPECT_EQ(c.modules * loaded / 1000 > 20, c.above_20_gbit) << loaded;
    // The small factor only absorbs floating-point rounding when the modules together use up the
    // budget.
    EXPECT_LE(c.modules * loaded, host.pcie_budget_mbps * 1.000001);
    // The two directions differ by a factor of 256 in bytes per frame, so a limit of one hundredth
    // leaves room.
    EXPECT_LT(light, loaded / 100);  // each loads one direction
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ThroughputTest,
                         ::testing::Values(ThroughputCase{"TwoModulesX4", 4, 2, true},
                                           ThroughputCase{"ThreeModulesX4", 4, 3, true},
                                           ThroughputCase{"OneModuleX4", 4, 1, true},
                                           ThroughputCase{"OneModuleX1", 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each demand is a pair, one figure per direction, and the budget applies to each direction
// separately. The share is the fraction of its own demand that the module gets, 1 meaning all of
// it.
struct ShareCase {
  const char* name;
  LinkDemand own;
  std::vector<LinkDemand> others;
  double budget;
  double share;
  friend void PrintTo(const ShareCase& row, std::ostream* out) { *out << row.name; }
};

class HostShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(HostShareTest, EachDirectionIsSharedAmongTheModulesLoadingIt) {
  const ShareCase& c = GetParam();
  HostDescription host;
  host.pcie_budget_mbps = c.budget;
  EXPECT_NEAR(host_share(c.own, c.others, host), c.share, 1e-9);
}

// Small demands are met first and the rest is split evenly. With 30, 4 and 30 on a budget of 40,
// the 4 is served and 36 is left, 18 for each large user, so the share is 18/30. In the scarcer
// direction row the second direction has three users at 30, each getting 40/3, which is 40/90 of
// its demand, while the first needs only 32 and fits. A module asking nothing gets 1, not a
// division of zero by zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostShareTest,
    ::testing::Values(
        ShareCase{"AloneWithinTheBudget", {30, 1}, {}, 40, 1},
        ShareCase{"AloneAboveTheBudget", {50, 1}, {}, 40, 0.8},
        ShareCase{"TwoSendingSplitEvenly", {30, 1}, {{30, 1}}, 40, 20.0 / 30},
        ShareCase{"OppositeDirectionsDoNotShare", {30, 1}, {{1, 30}}, 40, 1},
        ShareCase{"SmallUserKeepsItsDemand", {30, 1}, {{4, 1}}, 40, 1},
        ShareCase{"LargeUsersSplitWhatTheSmallLeaves", {30, 1}, {{4, 1}, {30, 1}}, 40, 18.0 / 30},
        ShareCase{"ScarcerDirectionSetsTheRate", {30, 30}, {{1, 30}, {1, 30}}, 40, 40.0 / 90},
        ShareCase{"NothingAskedNothingShared", {0, 0}, {{50, 50}}, 40, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The current a rung draws on the default host: when it starts on an idle module, and once settled.
std::pair<double, double> ladder_current(const std::string& file) {
  const DeviceDescription device = module("QV100", 4);
  const double power = find("overcurrent", file).power_w;
  DeviceState state = idle_state(device, 0);
  state.throttling = false;
  state.load = Load{file, "hw_only", power, 0, 0, 0};
  const double at_start = power_w(device, state) / SUPPLY_VOLTAGE;
  // Only the temperature changes between the two figures, so they differ just by what heat does to
  // the power drawn.
  state.temperature_c = settled_temperature(device, power);
  return {at_start, power_w(device, state) / SUPPLY_VOLTAGE};
}

// The lighter rungs are judged once settled, the heaviest at its start, so its trip does not
// depend on the module warming up first. The margins, in amperes, keep small changes to the power
// model from deciding the outcome.
TEST(NetworkCatalogTest, OnlyTheHeaviestRungTripsOvercurrentOnTheDefaultHost) {
  const double limit = module("QV100", 4).overcurrent_a;
  for (const char* rung : {"67.qnf", "77.qnf", "96.qnf", "108.qnf", "118.qnf"}) {
    EXPECT_LT(ladder_current(rung).second, limit - 0.05) << rung;
  }
  EXPECT_GT(ladder_current("128.qnf").first, limit + 0.03);
}

// Goes through the whole catalog, so a network added later is covered too. The hottest now is the
// 7.8 W rung, and it must settle more than 10 degrees below orange.
TEST(NetworkCatalogTest, NoShippedNetworkReachesOrangeOnTheDefaultHost) {
  const DeviceDescription device = module("QV100", 4);
  for (const auto& entry : network_catalog("QV100")) {
    EXPECT_LT(settled_temperature(device, entry.network.power_w), device.orange_c - 10)
        << entry.file;
  }
}

TEST(NetworkCatalogTest, ThermalNetworksHaveClearlyDifferentPowers) {
  std::vector<double> powers;
  for (const char* file : {"1.qnf", "28.qnf", "48.qnf", "57.qnf"})
    powers.push_back(find("thermal", file).power_w);
  EXPECT_TRUE(std::is_sorted(powers.begin(), powers.end()));
  // The catalog's steps are 1.5 W; points closer together would leave the fitted line poorly
  // determined.
  for (std::size_t i = 1; i < powers.size(); ++i) EXPECT_GE(powers[i] - powers[i - 1], 1.0);
}

TEST(NetworkCatalogTest, DataTreeHoldsEveryFileForBothArchitectures) {
  const qit::testing::TempDir temp("quarvelsim-data");
  const fs::path& root = temp.path();
  write_data_tree(root);
  // Listed without the architecture, which the loop below inserts between folder and file name. A
  // network added to the catalog needs its line here to be checked.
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
        // Reading the file back shows that what to_json() wrote is accepted by the reader.
        EXPECT_NO_THROW(read_network_file(path)) << path;
      }
    }
  }
  // One byte per value of a 224 x 224 image with three channels, 150528 bytes in all.
  EXPECT_EQ(testing::read_text(root / "inference_difference/QV100/input.bin").size(),
            224u * 224 * 3);
}

}  // namespace
}  // namespace quarvelsim
