/*
 * Exercises sessions on disk: a test builds one from a JSON description in a temporary folder,
 * then checks the PCI tree files, the stored clock, the bin folder or the device state. Load is
 * written into the state through DeviceStore::update with start times in the virtual past, so
 * minutes of counting need no waiting. Later file reads, or a further update, show the effect.
 */
#include "sim/model/session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/model/device_store.h"
#include "sim/model/physics.h"
#include "sim/model/process.h"
#include "sim/testing/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarvelsim {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

class SessionTest : public ::testing::Test {
 protected:
  // The folder name is fixed, so a test can call this once: Session::create refuses a folder that
  // is not empty. An empty description still gives at least one device.
  Session create(const std::string& description) {
    PlatformDescription platform = parse_description(description);
    return Session::create(root_ / "session", platform, QUARVELSIM_TOOL_PATH);
  }

  qit::testing::TempDir temp_{"quarvelsim-session-test"};
  const fs::path root_ = temp_.path();
};

TEST_F(SessionTest, HoldsThePciTreeInTheKernelsTextFormat) {
  const Session session = create(R"({"devices": [{"location": "0000:03:00.0",
      "link": {"speed": "5.0 GT/s PCIe", "width": 2, "max_speed": "8.0 GT/s PCIe", "max_width": 4}}]})");
  const fs::path dir = session.dir() / "pci" / "devices" / "0000:03:00.0";
  EXPECT_EQ(read_text(dir / "current_link_speed"), "5.0 GT/s PCIe\n");
  EXPECT_EQ(read_text(dir / "current_link_width"), "2\n");
  EXPECT_EQ(read_text(dir / "max_link_speed"), "8.0 GT/s PCIe\n");
  EXPECT_EQ(read_text(dir / "max_link_width"), "4\n");
}

// The total of an AER statistics file: its TOTAL_ERR_* line.
std::string aer_total(const fs::path& file) {
  std::istringstream lines(read_text(file));
  // Reads name and value pairs up to the first match, which passes over the lines before the
  // total.
  for (std::string name, value; lines >> name >> value;) {
    if (name.rfind("TOTAL_ERR_", 0) == 0) return value;
  }
  // Not a number, so a missing total fails a comparison instead of passing as 0.
  return "none";
}

TEST_F(SessionTest, LaysOutThePciTreeAsTheKernelDoes) {
  const Session session = create(R"({"devices": [{"location": "0000:03:00.0"},
      {"location": "0000:00:05.0"}, {"location": "0001:22:00.0"}]})");
  // The expected ports fit the bus numbers: 0x22 is 34 = 1 * 32 + 2, hence device 02, function 1;
  // bus 03 gives 03.0.
  const fs::path devices = session.dir() / "pci" / "devices";
  // Each function's entry is a relative link into a hierarchy of host bridge, port, function.
  EXPECT_EQ(fs::read_symlink(devices / "0000:03:00.0"),
            "../hierarchy/pci0000:00/0000:00:03.0/0000:03:00.0");
  EXPECT_EQ(fs::read_symlink(devices / "0000:00:03.0"), "../hierarchy/pci0000:00/0000:00:03.0");
  EXPECT_EQ(fs::read_symlink(devices / "0001:22:00.0"),
            "../hierarchy/pci0001:00/0001:00:02.1/0001:22:00.0");
  // A module on the root bus sits on the host bridge.
  EXPECT_EQ(fs::read_symlink(devices / "0000:00:05.0"), "../hierarchy/pci0000:00/0000:00:05.0");

  for (const char* function : {"0000:03:00.0", "0000:00:03.0", "0000:00:05.0"}) {
    EXPECT_EQ(aer_total(devices / function / "aer_dev_correctable"), "0") << function;
    EXPECT_EQ(aer_total(devices / function / "aer_dev_nonfatal"), "0") << function;
    EXPECT_EQ(aer_total(devices / function / "aer_dev_fatal"), "0") << function;
    EXPECT_EQ(read_text(devices / function / "current_link_width"), "4\n") << function;
  }
  EXPECT_EQ(read_text(devices / "0000:00:03.0" / "aer_rootport_total_err_cor"), "0\n");
}

TEST_F(SessionTest, LinkCountersAdvanceWithTheLoadTheModuleCarried) {
  // The thresholds lie on both sides of the 620 s of load applied below: 500 and 550 are passed,
  // 700 is not.
  const Session session = create(R"({"devices": [{"location": "0000:03:00.0", "faults": {
      "aer_correctable_per_min": 3, "port_aer_correctable_per_min": {"per_min": 60, "network": "b.qnf"},
      "aer_nonfatal_after_s": 500, "aer_fatal_after_s": 700,
      "link_retrains_after_s": {"after_s": 550, "speed": "2.5 GT/s PCIe", "width": 1}}}]})");
  const DeviceStore store(session, session.platform().devices.at(0));
  const fs::path devices = session.dir() / "pci" / "devices";
  const fs::path module = devices / "0000:03:00.0";
  const fs::path port = devices / "0000:00:03.0";

  // Ten minutes of "a.qnf", ended; then "b.qnf" running for the last 20 seconds.
  store.update([](DeviceState& state, double now) {
    // Ended in the same callback, so no later update has to find pid 1 with start 0 alive.
    state.load = Load{"a.qnf", "hw_only", 1, 1, 0, now - 620};
    end_load(state, now - 20);
    // Still running when the files are read, so it names the test's own process: an update drops a
    // load whose process has ended.
    state.load =
        Load{"b.qnf", "hw_only", 1, ::getpid(), live_process_start(::getpid()).value(), now - 20};
  });
  // 620 s of load: 31 errors at 3 a minute; 20 s of b.qnf at 60 a minute at the port.
  EXPECT_EQ(aer_total(module / "aer_dev_correctable"), "31");
  // The port's rate is tied to b.qnf, so the 600 s of a.qnf add nothing here; the root port total
  // below is 31 + 20.
  EXPECT_EQ(aer_total(port / "aer_dev_correctable"), "20");
  EXPECT_EQ(read_text(port / "aer_rootport_total_err_cor"), "51\n");
  EXPECT_EQ(aer_total(module / "aer_dev_nonfatal"), "1");
  EXPECT_EQ(read_text(port / "aer_rootport_total_err_nonfatal"), "1\n");
  EXPECT_EQ(aer_total(module / "aer_dev_fatal"), "0");
  EXPECT_EQ(read_text(module / "current_link_speed"), "2.5 GT/s PCIe\n");
  EXPECT_EQ(read_text(module / "current_link_width"), "1\n");
  EXPECT_EQ(read_text(port / "current_link_width"), "1\n");
  EXPECT_EQ(read_text(module / "max_link_width"), "4\n");

  // Without load the counts stand still.
  store.update([](DeviceState& state, double now) { end_load(state, now); });
  const std::string settled = read_text(module / "aer_dev_correctable");
  store.update([](DeviceState& state, double now) { state.updated_at = now; });
  EXPECT_EQ(read_text(module / "aer_dev_correctable"), settled);

  // A file taken away, as on a kernel without it, stays away while the others go on counting.
  fs::remove(module / "aer_dev_fatal");
  // 120 s at 3 a minute put 6 on top of the 31. Load now totals 740 s, past the 700 set for the
  // fatal fault, and the removed file must still not come back.
  store.update([](DeviceState& state, double now) {
    state.load = Load{"a.qnf", "hw_only", 1, 1, 0, now - 120};
    end_load(state, now);
  });
  EXPECT_FALSE(fs::exists(module / "aer_dev_fatal"));
  EXPECT_EQ(aer_total(module / "aer_dev_correctable"), "37");
}

TEST_F(SessionTest, BinHoldsTheToolAndTheMarker) {
  const Session session = create("");
  EXPECT_TRUE(fs::exists(session.bin_dir() / SESSION_MARKER));
  EXPECT_EQ(fs::canonical(session.bin_dir() / TOOL_NAME), fs::canonical(QUARVELSIM_TOOL_PATH));
}

TEST_F(SessionTest, OpenReadsBackTheDescriptionAndClock) {
  const Session created =
      create(R"({"time_scale": 40, "devices": [{"location": "0000:07:00.0"}]})");
  const Session opened = Session::open(created.dir());
  ASSERT_EQ(opened.platform().devices.size(), 1u);
  EXPECT_EQ(opened.platform().devices[0].location, "0000:07:00.0");
  EXPECT_EQ(opened.clock().time_scale, 40);
  // Compared exactly: the clock must survive storage without rounding, or processes of one session
  // would disagree on the time.
  EXPECT_EQ(opened.clock().wall_start, created.clock().wall_start);
  EXPECT_EQ(opened.clock().mono_start, created.clock().mono_start);
}

TEST_F(SessionTest, ModulesStartIdleSettledAndThrottling) {
  const Session session = create("");
  const DeviceDescription& device = session.platform().devices.at(0);
  const DeviceState state = DeviceStore(session, device).update();
  EXPECT_TRUE(state.throttling);
  EXPECT_FALSE(state.load);
  // With nullopt for the load this is the idle temperature, so a new session has no warm-up to go
  // through.
  EXPECT_NEAR(state.temperature_c, settled_temperature(device, std::nullopt), 0.01);
}

TEST_F(SessionTest, RefusesAFolderThatIsNotEmpty) {
  fs::create_directories(root_ / "session");
  std::ofstream(root_ / "session" / "file") << "x";
  EXPECT_THROW(create(""), std::runtime_error);
}

TEST_F(SessionTest, OpenFailsWhereThereIsNoSession) {
  EXPECT_THROW(Session::open(root_), std::runtime_error);
}

TEST_F(SessionTest, VirtualTimeRunsTimeScaleTimesFasterThanRealTime) {
  const Session session = create(R"({"time_scale": 1000})");
  // The virtual readings enclose the real ones: virtual time is read first here and last at the
  // end. At least 20 ms of sleep at scale 1000 therefore gives at least 20 virtual seconds. The
  // tolerance of 50 in 1000 allows about 1 ms between the paired readings on a 20 ms sleep.
  const double virtual_start = session.clock().now();
  const auto real_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  const double virtual_elapsed = session.clock().now() - virtual_start;
  EXPECT_GE(virtual_elapsed, 20);
  EXPECT_NEAR(virtual_elapsed / real, 1000, 50);
}

TEST_F(SessionTest, SearchPathFindsTheFirstSessionBin) {
  const Session first = create("");
  PlatformDescription platform = parse_description("");
  const Session second = Session::create(root_ / "other", platform, QUARVELSIM_TOOL_PATH);
  // The session created last is listed first, so position in the path must decide, not age. The
  // double colon adds an empty entry, which must not end or mislead the search.
  const std::string search_path =
      "/usr/bin::" + second.bin_dir().string() + ":" + first.bin_dir().string();
  EXPECT_EQ(fs::canonical(*session_dir_from_search_path(search_path)), second.dir());
  EXPECT_FALSE(session_dir_from_search_path("/usr/bin:/bin"));
}

TEST_F(SessionTest, LoadOfAProcessThatHasEndedIsDropped) {
  const Session session = create("");
  const DeviceStore store(session, session.platform().devices.at(0));
  // A child that has ended and been collected, and one that has ended but not been collected.
  for (bool collect : {true, false}) {
    // The pipe keeps the child alive until its start time has been read; closing the parent's
    // write end then releases it.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has to close its inherited write end, because read reports end of file only once
      // no copy of that end is open.
      char byte;
      ::close(hold[1]);
      (void)!::read(hold[0], &byte, 1);  // runs until the parent lets go
      ::_exit(0);
    }
    ::close(hold[0]);
    const auto start = live_process_start(pid);
    ASSERT_TRUE(start);
    ::close(hold[1]);
    // waitpid removes the process entry altogether. Without it the child stays a zombie, and the
    // loop waits until live_process_start stops counting it as live.
    if (collect) {
      ::waitpid(pid, nullptr, 0);
    } else {
      while (live_process_start(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    store.update([&](DeviceState& state, double now) {
      state.load = Load{"n.qnf", "hw_only", 3, pid, *start, now};
    });
    // The callback above stored the load after the process had ended; this second update has to
    // notice and drop it.
    EXPECT_FALSE(store.update().load) << (collect ? "collected" : "zombie");
    // The zombie is collected only after the check, which needs it to exist.
    if (!collect) ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(SessionTest, LoadOfALiveProcessStays) {
  const Session session = create("");
  const DeviceStore store(session, session.platform().devices.at(0));
  // The test's own process is sure to be alive for both updates.
  const long pid = ::getpid();
  const std::uint64_t start = *live_process_start(pid);
  store.update([&](DeviceState& state, double now) {
    state.load = Load{"n.qnf", "hw_only", 3, pid, start, now};
  });
  EXPECT_TRUE(store.update().load);
  // The same pid with another start time is some other process.
  store.update([&](DeviceState& state, double) { state.load->pid_start = start + 1; });
  EXPECT_FALSE(store.update().load);
}

}  // namespace
}  // namespace quarvelsim
