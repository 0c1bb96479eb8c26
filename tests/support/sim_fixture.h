#pragma once

// Test support: a fresh working directory (the runners write their logs there), a simulated
// platform session at a high time scale, and small network files of the simulator's format.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/model/network_file.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace qit::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Polls `done` every millisecond. Gives up after half a minute of real time, far beyond what
/// any case needs, so that a broken case fails instead of hanging.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

/// Runs each test in a fresh working directory; afterwards restores the directory and PATH
/// and collects any child a failed test left behind.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    if (path != nullptr) old_path_ = path;
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // A runner or tool that never ends fails the case in seconds instead of hanging the suite.
  Watchdog watchdog_;
  ScopedWorkDir work_dir_{"qit_inference"};
  LogCapture log_;
  std::string old_path_;
};

/// A simulated host (the default one unless `platform_json()` says otherwise) in a scratch dir.
class SimSessionTest : public ScratchDirTest {
 protected:
  static constexpr double TIME_SCALE = 200;

  void SetUp() override {
    ScratchDirTest::SetUp();
    session_ = std::make_unique<quarvelsim::testing::ScopedSession>(platform_json(), TIME_SCALE);
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    session_.reset();
    ScratchDirTest::TearDown();
  }
  virtual std::string platform_json() { return ""; }

  /// Writes a small network file named `name` into the scratch dir and returns its path.
  fs::path write_network(const std::string& name, double power_w = 3) {
    quarvelsim::NetworkFile network;
    network.name = name;
    network.power_w = power_w;
    network.fps = {{"QV100", 500}, {"QV100L", 200}};
    network.h2d_bytes_per_frame = 1000;
    network.d2h_bytes_per_frame = 1000;
    const fs::path path = work_dir_.path() / name;
    std::ofstream(path) << quarvelsim::to_json(network);
    return path;
  }

  std::unique_ptr<quarvelsim::testing::ScopedSession> session_;
};

}  // namespace qit::testing
