/*
 * Checks that console text survives both redirection and cleaning. The threaded test sends a log
 * line through the sink while another thread holds the output lock with the streams redirected,
 * then compares the file that stands in for the console. The remaining tests need no threads:
 * tables of inputs and expected results go through the two text functions, and a temporary file
 * goes through the probe.
 */
#include "app/console_block.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
    // If the sink waits for the lock, `logged` stays false and the loop runs to its deadline;
    // leaving the scope then lets the sink write. Without the deadline, the two threads would wait
    // for each other forever.
    std::thread measurement([&] {
      qit::OutputLockGuard lock;
      // Declared after `lock` and so destroyed before it: the redirection lasts only while the
      // lock is held.
      RedirectedOutput hidden("/dev/null");
      // Set last, so that the main thread logs only once the lock is held and the redirection is
      // in place.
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

struct TextCase {
  const char* name;
  std::string text;
  std::string printable;
};

TEST(PrintableText, KeepsWhatShowsAndDropsWhatMovesTheCursor) {
  const TextCase cases[] = {
      {"plain", "[0000:01:00.0] 55.00 (C)", "[0000:01:00.0] 55.00 (C)"},
      {"cursor up and erase", "\033[F\033[Knext", "next"},
      {"colours", "\033[1;31mred\033[0m", "red"},
      {"two-character escape", "\033cagain", "again"},
      {"escape at the end", "cut\033[", "cut"},
      {"tab and carriage return", "a\tb\r", "a b"},
      {"bell and delete", "x\a\x7fy", "xy"},
      {"line ends stay", "one\ntwo\n", "one\ntwo\n"},
      {"non-ASCII stays", "55 \u00b0C", "55 \u00b0C"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(qit::printable_text(row.text), row.printable) << row.name;
  }
}

struct FitCase {
  const char* name;
  std::string line;
  std::size_t columns;
  std::string fitted;
};

// The ellipsis takes one column and the tail two fifths of the rest, rounded down. For "abcdefg"
// in 6 columns, the tail is 5 * 2 / 5 = 2 and the head 5 - 2 = 3, giving "abc", the ellipsis and
// "fg".
TEST(FitToWidth, CutsTheMiddleOfWhatIsTooLong) {
  const FitCase cases[] = {
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"shorter", "abc", 6, "abc"},
      {"one too long", "abcdefg", 6, "abc\u2026fg"},
      {"much too long", "abcdefghijklmnopqrstuvwxyz", 11, "abcdef\u2026wxyz"},
      {"whole characters only", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4,
       "\u00e9\u00e9\u2026\u00e9"},
      {"one column", "abc", 1, "\u2026"},
      {"no column", "abc", 0, ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(qit::fit_to_width(row.line, row.columns), row.fitted) << row.name;
  }
}

TEST(ProbeConsole, AFileIsNoTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(qit::probe_console(file).terminal);
  std::fclose(file);
}

}  // namespace
