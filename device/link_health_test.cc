/*
 * Checks how error counters, the trained link and the port above a module are read from a sysfs
 * tree. Most tests build the tree in a temporary folder with SysfsTree, overwrite or damage single
 * files in the real function folder, and then read through the links under devices_root(). The
 * port is found by resolving such a link, so the nesting of the folders matters as much as their
 * contents. Throughout, a value that cannot be read must come back absent and not as 0, since 0
 * would claim a link without errors. The last test reads the simulated platform's own tree
 * instead.
 */
#include "device/link_health.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sim/model/device_store.h"
#include "sim/model/session.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

// The AER statistics as a 6.x kernel writes them: one "<name> <count>" line per error kind,
// the total last.
std::string correctable_file(unsigned total) {
  // The first kind carries the whole count, so the kinds add up to the total: 12 gives "RxErr 12"
  // and "TOTAL_ERR_COR 12".
  return "RxErr " + std::to_string(total) +
         "\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\nNonFatalErr 0\nCorrIntErr 0\n"
         "HeaderOF 0\nTOTAL_ERR_COR " +
         std::to_string(total) + "\n";
}

// The nonfatal and fatal files list the same kinds and differ in the name of the total, which the
// caller therefore passes in.
std::string uncorrectable_file(const std::string& total_name, unsigned total) {
  return "Undefined 0\nDLP " + std::to_string(total) +
         "\nSDES 0\nTLP 0\nFCP 0\nCmpltTO 0\nCmpltAbrt 0\nUnxCmplt 0\nRxOF 0\nMalfTLP 0\n"
         "ECRC 0\nUnsupReq 0\nACSViol 0\nUncorrIntErr 0\nBlockedTLP 0\nAtomicOpBlocked 0\n"
         "TLPBlockedErr 0\nPoisonTLPBlocked 0\n" +
         total_name + " " + std::to_string(total) + "\n";
}

// Replaces a file that already exists, which lets a test change one value after add(). The
// temporary stream is closed at the end of its statement, so the text is in the file before
// anything reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A sysfs tree laid out as the kernel lays it out: functions in /sys/devices under their host
// bridge and ports, and /sys/bus/pci/devices holding a relative link to each.
class SysfsTree {
 public:
  fs::path devices_root() const { return dir_.path() / "sys/bus/pci/devices"; }

  // Adds a function at `hierarchy` (e.g. "pci0000:00/0000:00:01.0/0000:01:00.0") with the
  // link files and, when `aer`, the AER statistics.
  fs::path add(const std::string& hierarchy, bool aer, unsigned cor = 0, unsigned nonfatal = 0,
               unsigned fatal = 0) {
    const fs::path dir = dir_.path() / "sys/devices" / hierarchy;
    fs::create_directories(dir);
    write(dir / "current_link_speed", "8.0 GT/s PCIe\n");
    write(dir / "current_link_width", "4\n");
    write(dir / "max_link_speed", "8.0 GT/s PCIe\n");
    write(dir / "max_link_width", "4\n");
    if (aer) {
      write(dir / "aer_dev_correctable", correctable_file(cor));
      write(dir / "aer_dev_nonfatal", uncorrectable_file("TOTAL_ERR_NONFATAL", nonfatal));
      write(dir / "aer_dev_fatal", uncorrectable_file("TOTAL_ERR_FATAL", fatal));
    }
    // The last part of the hierarchy is the function's own location, and the flat devices folder
    // is keyed by it.
    const std::string name = fs::path(hierarchy).filename().string();
    fs::create_directories(devices_root());
    // A relative target is resolved from the folder that holds the link: three steps up from
    // sys/bus/pci/devices is sys, and from there devices/ leads to the real folder. Adding the
    // same location twice to one tree raises, because the link already exists.
    fs::create_symlink(fs::path("../../../devices") / hierarchy, devices_root() / name);
    // Hands back the real folder, not the link, so that callers can add or replace files in it.
    return dir;
  }

 private:
  qit::testing::TempDir dir_{"qit_sysfs"};
};

constexpr char MODULE[] = "0000:01:00.0";
constexpr char PORT_PATH[] = "pci0000:00/0000:00:01.0";
// Must stay PORT_PATH followed by MODULE: the nesting is what makes the port the module's parent.
constexpr char MODULE_PATH[] = "pci0000:00/0000:00:01.0/0000:01:00.0";

TEST(LinkHealth, ReadsTheModuleAndThePortAboveIt) {
  SysfsTree tree;
  // The port's own count (12), its root port total (14) and the module's count (3) all differ, so
  // a value taken from the wrong file or folder would show.
  const fs::path port = tree.add(PORT_PATH, true, 12, 1, 0);
  write(port / "aer_rootport_total_err_cor", "14\n");
  write(port / "aer_rootport_total_err_nonfatal", "1\n");
  write(port / "aer_rootport_total_err_fatal", "0\n");
  const fs::path module = tree.add(MODULE_PATH, true, 3, 0, 2);
  // Replaces the 8.0 GT/s and 4 lanes that add() wrote, which the port still has, so the link must
  // come from the module's folder.
  write(module / "current_link_speed", "2.5 GT/s PCIe\n");
  write(module / "current_link_width", "1\n");

  const auto health = qit::read_link_health(tree.devices_root(), MODULE);
  EXPECT_EQ(health.counts.correctable, 3u);
  EXPECT_EQ(health.counts.nonfatal, 0u);
  EXPECT_EQ(health.counts.fatal, 2u);
  EXPECT_EQ(health.link.speed_text, "2.5 GT/s PCIe");
  EXPECT_EQ(health.link.speed_gts, 2.5);
  EXPECT_EQ(health.link.width, 1u);
  ASSERT_TRUE(health.port);
  EXPECT_EQ(health.port->location, "0000:00:01.0");
  EXPECT_EQ(health.port->counts.correctable, 12u);
  EXPECT_EQ(health.port->counts.nonfatal, 1u);
  EXPECT_EQ(health.port->counts.fatal, 0u);
  EXPECT_EQ(health.port->root_port.correctable, 14u);
  EXPECT_EQ(health.port->root_port.nonfatal, 1u);
  EXPECT_EQ(health.port->root_port.fatal, 0u);
}

TEST(LinkHealth, FindsThePortBehindASwitch) {
  SysfsTree tree;
  tree.add("pci0000:00/0000:00:1c.0", true);
  tree.add("pci0000:00/0000:00:1c.0/0000:02:00.0", true);
  // Of the three functions above the module only this one has errors, so a count of 7 proves that
  // the direct parent was read and not the root port further up.
  tree.add("pci0000:00/0000:00:1c.0/0000:02:00.0/0000:03:04.0", true, 7);
  tree.add("pci0000:00/0000:00:1c.0/0000:02:00.0/0000:03:04.0/0000:05:00.0", true);
  const auto health = qit::read_link_health(tree.devices_root(), "0000:05:00.0");
  ASSERT_TRUE(health.port);
  EXPECT_EQ(health.port->location, "0000:03:04.0");
  EXPECT_EQ(health.port->counts.correctable, 7u);
  EXPECT_FALSE(health.port->root_port.any());  // a switch port is no root port
}

TEST(LinkHealth, AKernelWithoutAerGivesNoCountsButTheLink) {
  SysfsTree tree;
  tree.add(PORT_PATH, false);
  tree.add(MODULE_PATH, false);
  const auto health = qit::read_link_health(tree.devices_root(), MODULE);
  EXPECT_FALSE(health.counts.any());
  // The port is recognised by the name of the parent folder, so it is reported even when none of
  // its counters can be read.
  ASSERT_TRUE(health.port);
  EXPECT_FALSE(health.port->counts.any());
  EXPECT_EQ(health.link.width, 4u);
  EXPECT_EQ(health.link.speed_gts, 8.0);
}

TEST(LinkHealth, AModuleOnTheHostBridgeHasNoPort) {
  SysfsTree tree;
  tree.add("pci0000:00/0000:00:02.0", true, 5);
  // The parent folder is pci0000:00, which does not have the form of a function location, so it is
  // not taken for a port.
  const auto health = qit::read_link_health(tree.devices_root(), "0000:00:02.0");
  EXPECT_EQ(health.counts.correctable, 5u);
  EXPECT_FALSE(health.port);
}

TEST(LinkHealth, AnAbsentModuleGivesNothing) {
  SysfsTree tree;
  tree.add(PORT_PATH, true);
  // The tree has a port but no entry for the module. The link cannot be resolved, so reading stops
  // before a port is looked for.
  const auto health = qit::read_link_health(tree.devices_root(), MODULE);
  EXPECT_FALSE(health.counts.any());
  EXPECT_FALSE(health.link.speed_text);
  EXPECT_FALSE(health.link.width);
  EXPECT_FALSE(health.port);
}

// One damaged file of the module; what it gives and that the rest still reads.
struct DamageCase {
  const char* name;
  const char* file;
  const char* content;  // null: the file is a folder, which opens but cannot be read
  bool correctable_read;
  bool nonfatal_read;
  std::optional<double> speed_gts;
  std::optional<unsigned> width;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class LinkHealthDamage : public ::testing::TestWithParam<DamageCase> {};

// Damages one file of an otherwise complete module and checks all the values, so each case also
// shows that the damage does not spread to the other files.
TEST_P(LinkHealthDamage, GivesNotAvailableNeverZero) {
  const auto& c = GetParam();
  SysfsTree tree;
  tree.add(PORT_PATH, true);
  // Nonzero counts, so a value that was really read cannot be confused with a default of 0.
  const fs::path module = tree.add(MODULE_PATH, true, 9, 4);
  // The old file has to go first, because a folder cannot be created under a name that is still
  // taken.
  fs::remove(module / c.file);
  if (c.content)
    write(module / c.file, c.content);
  else
    fs::create_directory(module / c.file);

  const auto health = qit::read_link_health(tree.devices_root(), MODULE);
  EXPECT_EQ(health.counts.correctable.has_value(), c.correctable_read);
  // An absent count must not be dereferenced, so the number is compared only where the case
  // expects one.
  if (c.correctable_read) {
    EXPECT_EQ(*health.counts.correctable, 9u);
  }
  EXPECT_EQ(health.counts.nonfatal.has_value(), c.nonfatal_read);
  if (c.nonfatal_read) {
    EXPECT_EQ(*health.counts.nonfatal, 4u);
  }
  // Comparing the optionals covers both outcomes: an empty one equals only another empty one,
  // never 0.
  EXPECT_EQ(health.link.speed_gts, c.speed_gts);
  EXPECT_EQ(health.link.width, c.width);
}

// The cases follow the reader's checks. A missing total is not rebuilt by adding up the kinds, so
// "RxErr 3" alone gives nothing. "-1" is refused by its first character, since strtoull would
// accept the sign and wrap to a huge number. "Unknown" has no GT/s figure, so the numeric speed is
// absent.
INSTANTIATE_TEST_SUITE_P(
    Files, LinkHealthDamage,
    ::testing::Values(
        DamageCase{"UnreadableCorrectable", "aer_dev_correctable", nullptr, false, true, 8.0, 4},
        DamageCase{"EmptyCorrectable", "aer_dev_correctable", "", false, true, 8.0, 4},
        DamageCase{"TotalMissing", "aer_dev_correctable", "RxErr 3\nBadTLP 0\n", false, true, 8.0,
                   4},
        DamageCase{"TotalNotANumber", "aer_dev_nonfatal", "TOTAL_ERR_NONFATAL x\n", true, false,
                   8.0, 4},
        DamageCase{"TotalNegative", "aer_dev_nonfatal", "TOTAL_ERR_NONFATAL -1\n", true, false, 8.0,
                   4},
        // A newer kernel with kinds this one does not know, the total in another place.
        DamageCase{"NewerKernel", "aer_dev_nonfatal", "TOTAL_ERR_NONFATAL 4\nDLP 4\nFutureKind 0\n",
                   true, true, 8.0, 4},
        DamageCase{"OlderKernelSpeed", "current_link_speed", "5 GT/s\n", true, true, 5.0, 4},
        DamageCase{"UnknownSpeed", "current_link_speed", "Unknown\n", true, true, std::nullopt, 4},
        DamageCase{"UnreadableWidth", "current_link_width", nullptr, true, true, 8.0, std::nullopt},
        DamageCase{"WidthNotANumber", "current_link_width", "x4\n", true, true, 8.0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The simulated platform's tree, read through the platform's seam as the tool reads it.
TEST(LinkHealth, ReadsTheSimulatedPlatformsTree) {
  quarvelsim::testing::ScopedSession session(R"({"devices": [
      {"location": "0000:01:00.0"},
      {"location": "0000:02:00.0", "faults": {"aer_correctable_per_min": 6,
          "link_retrains_after_s": {"after_s": 60, "speed": "2.5 GT/s PCIe", "width": 1}}}]})");
  const auto healthy = qit::read_link_health("0000:01:00.0");
  // A module without faults gives a count of 0 that is present, unlike the absent values of a
  // kernel without these statistics.
  EXPECT_EQ(healthy.counts.correctable, 0u);
  EXPECT_EQ(healthy.counts.fatal, 0u);
  ASSERT_TRUE(healthy.port);
  EXPECT_EQ(healthy.port->location, "0000:00:01.0");
  EXPECT_EQ(healthy.port->root_port.correctable, 0u);
  EXPECT_EQ(healthy.link.speed_gts, 8.0);
  EXPECT_EQ(healthy.link.width, 4u);

  // Two minutes of load carried by the faulty module.
  const auto platform = quarvelsim::Session::open(session.dir());
  quarvelsim::DeviceStore(platform, *platform.platform().find("0000:02:00.0"))
      .update([](quarvelsim::DeviceState& state, double now) {
        // The load is dated 120 seconds back and ended at once, so the simulated module has two
        // minutes of use behind it without the test waiting.
        state.load = quarvelsim::Load{"a.qnf", "hw_only", 1, 1, 0, now - 120};
        quarvelsim::end_load(state, now);
      });
  const auto faulty = qit::read_link_health("0000:02:00.0");
  // 6 errors a minute over 120 seconds make 12.
  EXPECT_EQ(faulty.counts.correctable, 12u);
  ASSERT_TRUE(faulty.port);
  EXPECT_EQ(faulty.port->location, "0000:00:02.0");
  // The module's errors also appear in the total of the root port above it, in the same number.
  EXPECT_EQ(faulty.port->root_port.correctable, 12u);
  // 120 seconds of load is past the 60 second mark set for the retraining, so the link now reports
  // the lower speed and single lane.
  EXPECT_EQ(faulty.link.speed_gts, 2.5);
  EXPECT_EQ(faulty.link.width, 1u);
}

}  // namespace
