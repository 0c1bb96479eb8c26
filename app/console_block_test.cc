#include "app/console_block.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include "app/output_sync.h"
#include "app/string_format.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A power measurement points the standard streams at /dev/null while it holds the output lock;
// a log line written by another thread meanwhile must reach the console all the same.
TEST(ConsoleSinkTest, LineLoggedDuringAMeasurementReachesTheConsole) {
  qit::testing::Watchdog watchdog;
  qit::testing::LogCapture log;  // the output lock's own notes go there, not to the console
  const qit::testing::TempDir dir("qit_console_sink");
  const auto console = dir.path() / "console";
  std::atomic<bool> logged{false};
  {
    RedirectedOutput to_console(console.string());
    auto logger = std::make_shared<spdlog::logger>("console_sink_test",
                                                   std::make_shared<qit::ConsoleSink>(stdout));
    logger->set_pattern("%v");
    std::atomic<bool> measuring{false};
    std::thread measurement([&] {
      qit::OutputLockGuard lock;
      RedirectedOutput hidden("/dev/null");
      measuring = true;
      // Held until the line is written or, when the sink waits for the lock, for a while.
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (!logged && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    });
    while (!measuring) std::this_thread::sleep_for(1ms);
    logger->critical("Caught exception: <Interrupted by SIGINT>.");
    logged = true;
    measurement.join();
  }
  EXPECT_EQ(read_file(console), "Caught exception: <Interrupted by SIGINT>.\n");
}

}  // namespace
