/*
 * Checks the exact bytes a handler writes, cursor movements included. The fixture puts a pipe in
 * place of the console, and a probe and a fake clock in place of the real terminal size and time,
 * so a test can change width, stream kind or time between two calls. A test emits lines, takes the
 * output with drawn(), which also empties the pipe, and compares it; a bare drawn() just discards
 * what came before. The later tests count rows and erases where the width decides how lines are
 * cut.
 */
#include "inference/sync_console_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "app/clock.h"
#include "app/console_block.h"
#include "tests/support/log_capture.h"

namespace {

// Moves the cursor to the start of the row above and erases that row. A redraw sends it once for
// each row the old block takes, so counting it gives the height that was erased.
const std::string UP_AND_ERASE = "\033[F\033[K";

class FakeClock : public qit::Clock {
 public:
  double now() override { return seconds; }
  // Moves the time on without waiting, so code that sleeps by this clock returns at once.
  void sleep_for(double duration) override { seconds += duration; }

  double seconds = 1000;
};

// A handler drawing into a pipe that the block takes for a terminal of `columns_` columns, or
// for what it is when `terminal_` is false; drawn() returns the bytes written since the last
// call.
class SyncConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qit::set_clock(clock_);
    // The lambda reads both members at each call, so a change to terminal_ or columns_ counts from
    // the next write on. They are atomic because worker threads may reach the probe too.
    qit::ConsoleBlock::instance().set_probe([this](std::FILE*) {
      return qit::ConsoleShape{terminal_, columns_};
    });
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    // The write end stays open during a test, so a blocking read of the empty pipe would hang
    // drawn().
    ASSERT_EQ(::fcntl(read_fd_, F_SETFL, O_NONBLOCK), 0);
    out_ = ::fdopen(fds[1], "w");
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    // The probe captures this fixture and the ConsoleBlock is shared between tests, so it is taken
    // out before the fixture goes.
    qit::ConsoleBlock::instance().set_probe(nullptr);
    qit::set_clock(nullptr);
    // Closes the pipe's write end as well, which fdopen() handed over to the stream.
    std::fclose(out_);
    ::close(read_fd_);
  }

  std::string drawn() {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    // Ends when the empty pipe makes read() return -1. Only bytes already flushed from out_ can be
    // seen here.
    while ((n = ::read(read_fd_, chunk, sizeof chunk)) > 0)
      bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
  }

  qit::testing::LogCapture log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::atomic<bool> terminal_ = true;
  std::atomic<std::size_t> columns_ = 200;
  std::FILE* out_ = nullptr;
  int read_fd_ = -1;
};

TEST_F(SyncConsoleTest, DrawsNothingUntilEverySourceHasALine) {
  SyncConsoleHandler console(std::vector<std::string>{"0000:01:00.0", "0000:02:00.0"}, out_);
  console.emit("0000:01:00.0", "[0000:01:00.0] first");
  EXPECT_EQ(drawn(), "");

  console.emit("0000:02:00.0", "[0000:02:00.0] second");
  EXPECT_EQ(drawn(), "[0000:01:00.0] first\n[0000:02:00.0] second\n");
}

TEST_F(SyncConsoleTest, LaterEmitRedrawsTheBlockInPlace) {
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "line a");
  console.emit("b", "line b");
  drawn();

  console.emit("b", "line b2");
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "line a\nline b2\n");
}

TEST_F(SyncConsoleTest, SortsLinesAsTextSoDevicesAppearInBusOrder) {
  SyncConsoleHandler console(std::vector<std::string>{"0000:02:00.0", "0000:01:00.0"}, out_);
  console.emit("0000:02:00.0", "[0000:02:00.0] Temperature: 40.00 (C)");
  // The lines come in as 02, then 01; the block is sorted by the whole text, so the order of the
  // sources and of the calls doesn't show.
  console.emit("0000:01:00.0", "[0000:01:00.0] Temperature: 50.00 (C)");
  EXPECT_EQ(drawn(),
            "[0000:01:00.0] Temperature: 50.00 (C)\n[0000:02:00.0] Temperature: 40.00 (C)\n");
}

TEST_F(SyncConsoleTest, IgnoresUnknownSource) {
  SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
  // Names are compared exactly: case and a trailing blank both make another source.
  console.emit("A", "wrong case");
  console.emit("a ", "trailing blank");
  console.set_const_buffer("b", "unknown");
  EXPECT_EQ(drawn(), "");
  EXPECT_FALSE(log_.sink().contains("trace", "emit called: 'A'"));

  console.emit("a", "right");
  EXPECT_EQ(drawn(), "right\n");
}

TEST_F(SyncConsoleTest, ConstBufferStandsUntilTheNextEmit) {
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "a1");
  // A fixed line counts as the source's line, so it completes the block although b has emitted
  // nothing.
  console.set_const_buffer("b", "b waiting");
  EXPECT_EQ(drawn(), "a1\nb waiting\n");

  console.emit("a", "a2");
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "a2\nb waiting\n");

  // emit() drops b's fixed line, so the sample shows at once.
  console.emit("b", "b1");
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "a2\nb1\n");
}

TEST_F(SyncConsoleTest, ConstBufferHidesTheEmittedLineWithoutForgettingIt) {
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "a1");
  console.emit("b", "b1");
  console.set_const_buffer("a", "a fixed");
  EXPECT_EQ(drawn(), "a1\nb1\n" + UP_AND_ERASE + UP_AND_ERASE + "a fixed\nb1\n");
}

TEST_F(SyncConsoleTest, ClearCollectsAgainThenRedrawsOverTheOldBlock) {
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "a1");
  console.emit("b", "b1");
  drawn();

  console.clear();
  // clear() emptied b's line too, so the block is incomplete again and nothing is drawn.
  console.emit("a", "a2");
  EXPECT_EQ(drawn(), "");

  console.emit("b", "b2");
  // The old two rows are still on the screen, and the first block after a clear goes up over them.
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "a2\nb2\n");
}

TEST_F(SyncConsoleTest, PrintWritesOneLineOutsideTheBlock) {
  SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
  console.print("not part of it");
  // No block has been drawn yet, so neither the printed line nor the first block brings an erase.
  console.emit("a", "a1");
  EXPECT_EQ(drawn(), "not part of it\na1\n");
}

TEST_F(SyncConsoleTest, PrintedLineStaysAboveTheBlockThroughLaterRedraws) {
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "a1");
  console.emit("b", "b1");
  EXPECT_EQ(drawn(), "a1\nb1\n");

  console.print("note");
  // The two rows of the block are erased, the note takes their place and the block follows below
  // it.
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "note\na1\nb1\n");
  // The redraw moves up over the block only, so the note stays.
  console.emit("a", "a2");
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "a2\nb1\n");
}

TEST_F(SyncConsoleTest, LogLinesGoAboveTheBlock) {
  auto sink = std::make_shared<qit::ConsoleSink>(out_);
  sink->set_pattern("%v");
  spdlog::logger console_log("console_test", sink);
  SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
  console.emit("a", "a1");
  EXPECT_EQ(drawn(), "a1\n");

  console_log.info("device 0000:01:00.0 passed");
  EXPECT_EQ(drawn(), UP_AND_ERASE + "device 0000:01:00.0 passed\na1\n");
  console.emit("a", "a2");
  EXPECT_EQ(drawn(), UP_AND_ERASE + "a2\n");
}

TEST_F(SyncConsoleTest, FinishedHandlersBlockStaysAsItIs) {
  auto sink = std::make_shared<qit::ConsoleSink>(out_);
  sink->set_pattern("%v");
  spdlog::logger console_log("console_test", sink);
  {
    SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
    // The handler's destructor releases the block without drawing, so the log line after it comes
    // with no erase and the last block stays.
    console.emit("a", "a1");
  }
  EXPECT_EQ(drawn(), "a1\n");
  console_log.info("next test");
  EXPECT_EQ(drawn(), "next test\n");
}

TEST_F(SyncConsoleTest, DeviceIdsBecomeLocationTexts) {
  SyncConsoleHandler console(
      std::vector<qit::DeviceID>{qit::DeviceID("0000:0a:00.0"), qit::DeviceID("0001:02:1f.3")},
      out_);
  EXPECT_TRUE(console.source_exists("0000:0a:00.0"));
  EXPECT_TRUE(console.source_exists("0001:02:1f.3"));
  // The lookup compares text, so upper-case hex digits don't match the location text of the
  // device.
  EXPECT_FALSE(console.source_exists("0000:0A:00.0"));
  EXPECT_FALSE(console.source_exists("00:0a.00.00"));
  EXPECT_TRUE(log_.sink().contains("trace", "SyncConsoleHandler initialization: 2 sources"));
}

TEST_F(SyncConsoleTest, WorkersEmittingAtOnceKeepEveryBlockWhole) {
  const std::vector<std::string> sources = {"a", "b", "c"};
  SyncConsoleHandler console(sources, out_);
  // Gives every source a line first, so each later emit finds a complete block and draws exactly
  // once.
  for (const auto& source : sources) console.emit(source, source + "0");
  drawn();

  constexpr int ROUNDS = 50;
  std::vector<std::thread> workers;
  for (const auto& source : sources) {
    workers.emplace_back([&console, source] {
      for (int i = 1; i <= ROUNDS; ++i) console.emit(source, source + std::to_string(i));
    });
  }
  std::string bytes;
  // Nothing reads the pipe until the workers are done, so all their output must fit into it: 150
  // redraws of at most 30 bytes, three erases of 6 and three lines of 4, make 4500 bytes.
  for (auto& worker : workers) worker.join();
  bytes = drawn();

  // Every redraw is three erases followed by three whole lines.
  const std::string redraw_start = UP_AND_ERASE + UP_AND_ERASE + UP_AND_ERASE;
  std::size_t pos = 0;
  int redraws = 0;
  while (pos < bytes.size()) {
    // A redraw mixed with another one would put other bytes here or break the order a, b, c
    // checked below.
    ASSERT_EQ(bytes.compare(pos, redraw_start.size(), redraw_start), 0) << bytes.substr(pos, 40);
    pos += redraw_start.size();
    for (const auto& source : sources) {
      std::size_t end = bytes.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(bytes.compare(pos, source.size(), source), 0);
      pos = end + 1;
    }
    ++redraws;
  }
  // One redraw for each emit: 50 rounds by 3 sources make 150, so none was lost or merged.
  EXPECT_EQ(redraws, ROUNDS * 3);
}

}  // namespace

namespace {

// The rows of a drawing, without the cursor movements before them.
std::vector<std::string> rows_of(std::string bytes) {
  // Once the erases are gone, two erases followed by "a2", "b1" and their line ends leave the rows
  // "a2" and "b1". Text after the last line end is not returned.
  for (std::size_t at; (at = bytes.find(UP_AND_ERASE)) != std::string::npos;) {
    bytes.erase(at, UP_AND_ERASE.size());
  }
  std::vector<std::string> rows;
  for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos;
       start = end + 1) {
    rows.push_back(bytes.substr(start, end - start));
  }
  return rows;
}

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  // Counts the bytes that don't continue a UTF-8 character, those not of the form 10xxxxxx. The
  // ellipsis U+2026 has three bytes, E2 80 A6, and counts as one.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::size_t erases_in(const std::string& bytes) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = bytes.find(UP_AND_ERASE, at)) != std::string::npos;
       at += UP_AND_ERASE.size()) {
    // Each match moves the search on by a whole sequence, so none is counted twice.
    ++count;
  }
  return count;
}

const std::string kLongLine =
    "[0000:01:00.0] Temperature: 55.00 (C), 56.00 (C). Average 55.50(C). Power: 10.00 (W). "
    "Current: 2.00 (A) network 96.qnf finished";

}  // namespace

TEST_F(SyncConsoleTest, LinesLongerThanTheTerminalAreCutToOneRowKeepingTheirStartAndEnd) {
  columns_ = 80;
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", kLongLine);
  console.emit("b", "[0000:02:00.0] short");
  const auto rows = rows_of(drawn());
  ASSERT_EQ(rows.size(), 2u);
  // One column fewer than the terminal's 80; the cut falls in the middle, where the ellipsis
  // stands.
  EXPECT_EQ(characters(rows[0]), 79u) << rows[0];
  EXPECT_EQ(rows[0].rfind("[0000:01:00.0] Temperature: 55.00 (C)", 0), 0u) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("network 96.qnf finished")) << rows[0];
  EXPECT_NE(rows[0].find("\u2026"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1], "[0000:02:00.0] short");

  // Each line took one row, so the redraw goes up two rows, not more.
  console.emit("b", "[0000:02:00.0] again");
  EXPECT_EQ(erases_in(drawn()), 2u);
}

TEST_F(SyncConsoleTest, ANarrowerTerminalIsDrawnToItsNewWidthOverTheRowsTheOldBlockNowTakes) {
  columns_ = 160;
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", kLongLine);  // 127 characters: one row of 160
  console.emit("b", "b1");
  EXPECT_EQ(rows_of(drawn())[0], kLongLine);

  // Re-wrapped at 60 columns the long row takes three rows.
  columns_ = 60;
  console.emit("b", "b2");
  const std::string bytes = drawn();
  // The 127 characters fill 60 + 60 + 7 columns, three rows, and b1 takes one more. Erasing only
  // two rows would leave parts of the old block on the screen.
  EXPECT_EQ(erases_in(bytes), 3u + 1u);
  const auto rows = rows_of(bytes);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(characters(rows[0]), 59u);

  // Wider again: every row of the narrow block still takes one row.
  columns_ = 200;
  console.emit("b", "b3");
  // The block drawn last has rows of 59 and 2 characters, so its height is two at any width from
  // 59 columns up.
  EXPECT_EQ(erases_in(drawn()), 2u);
}

TEST_F(SyncConsoleTest, BlockLinesCannotMoveTheCursor) {
  SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
  console.emit("a", "\033[Fup\nand\tdown\r");
  // The escape sequence and the carriage return leave nothing behind, and the line feed and the
  // tab become blanks, so the text stays on one row.
  EXPECT_EQ(drawn(), "up and down\n");
}

TEST_F(SyncConsoleTest, PlainStreamGetsStateChangesAtOnceAndSamplesAtACalmRate) {
  terminal_ = false;
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  // A source's first line is written at once, whether the others have one or not.
  console.emit("a", "[a] sample 1");
  EXPECT_EQ(drawn(), "[a] sample 1\n");

  // The clock goes from 1000 to 1029, one second short of the interval since a's first line, so
  // sample 2 is held back; b has written nothing yet and is due at once.
  clock_->seconds += SyncConsoleHandler::plain_interval_seconds - 1;
  console.emit("a", "[a] sample 2");
  console.emit("b", "[b] sample 1");
  EXPECT_EQ(drawn(), "[b] sample 1\n");
  // At 1030 a's 30 seconds are over, while b wrote only a second ago: each source has its own
  // interval.
  clock_->seconds += 1;
  console.emit("a", "[a] sample 3");
  console.emit("b", "[b] sample 2");
  EXPECT_EQ(drawn(), "[a] sample 3\n");

  // A new state is written at once, once; the sample after it too.
  console.set_const_buffer("a", "[a] network 67.qnf finished");
  // The same fixed text again is no new state, so it is written once; the other text below is
  // written although no time has passed.
  console.set_const_buffer("a", "[a] network 67.qnf finished");
  EXPECT_EQ(drawn(), "[a] network 67.qnf finished\n");
  console.set_const_buffer("a", "[a] network 77.qnf finished");
  EXPECT_EQ(drawn(), "[a] network 77.qnf finished\n");
  console.emit("a", "[a] sample 4");
  // Sample 4 was due because it followed a fixed line; sample 5 follows a sample at the same time
  // and is dropped.
  console.emit("a", "[a] sample 5");
  EXPECT_EQ(drawn(), "[a] sample 4\n");

  // After a clear (the next network) every source's next line is new.
  console.clear();
  console.emit("a", "[a] sample 6");
  console.emit("b", "[b] sample 3");
  EXPECT_EQ(drawn(), "[a] sample 6\n[b] sample 3\n");
}

TEST_F(SyncConsoleTest, PlainStreamGetsNoEscapeBytes) {
  terminal_ = false;
  auto sink = std::make_shared<qit::ConsoleSink>(out_);
  sink->set_pattern("%v");
  spdlog::logger console_log("console_test", sink);
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "a1");
  console.emit("b", "b1");
  // print() adds its own line end to the one in the text, which makes the empty line in the
  // expected output.
  console.print("\033[F0000:01:00.0 - Tested Network: 67.qnf\n");
  console_log.info("\033[1mdevice passed\033[0m");
  // 60 seconds are more than the interval, so the second sample of a is due.
  clock_->seconds += 60;
  console.emit("a", "a2");
  EXPECT_EQ(drawn(), "a1\nb1\n0000:01:00.0 - Tested Network: 67.qnf\n\ndevice passed\na2\n");
}
