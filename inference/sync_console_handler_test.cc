#include "inference/sync_console_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "app/console_block.h"
#include "tests/support/log_capture.h"

namespace {

const std::string UP_AND_ERASE = "\033[F\033[K";

// A handler drawing into a pipe; drawn() returns the bytes written since the last call.
class SyncConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    ASSERT_EQ(::fcntl(read_fd_, F_SETFL, O_NONBLOCK), 0);
    out_ = ::fdopen(fds[1], "w");
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    std::fclose(out_);
    ::close(read_fd_);
  }

  std::string drawn() {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(read_fd_, chunk, sizeof chunk)) > 0)
      bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
  }

  qit::testing::LogCapture log_;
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
  console.emit("0000:01:00.0", "[0000:01:00.0] Temperature: 50.00 (C)");
  EXPECT_EQ(drawn(),
            "[0000:01:00.0] Temperature: 50.00 (C)\n[0000:02:00.0] Temperature: 40.00 (C)\n");
}

TEST_F(SyncConsoleTest, IgnoresUnknownSource) {
  SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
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
  console.set_const_buffer("b", "b waiting");
  EXPECT_EQ(drawn(), "a1\nb waiting\n");

  console.emit("a", "a2");
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "a2\nb waiting\n");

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
  console.emit("a", "a2");
  EXPECT_EQ(drawn(), "");

  console.emit("b", "b2");
  EXPECT_EQ(drawn(), UP_AND_ERASE + UP_AND_ERASE + "a2\nb2\n");
}

TEST_F(SyncConsoleTest, PrintWritesOneLineOutsideTheBlock) {
  SyncConsoleHandler console(std::vector<std::string>{"a"}, out_);
  console.print("not part of it");
  console.emit("a", "a1");
  EXPECT_EQ(drawn(), "not part of it\na1\n");
}

TEST_F(SyncConsoleTest, PrintedLineStaysAboveTheBlockThroughLaterRedraws) {
  SyncConsoleHandler console(std::vector<std::string>{"a", "b"}, out_);
  console.emit("a", "a1");
  console.emit("b", "b1");
  EXPECT_EQ(drawn(), "a1\nb1\n");

  console.print("note");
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
  EXPECT_FALSE(console.source_exists("0000:0A:00.0"));
  EXPECT_FALSE(console.source_exists("00:0a.00.00"));
  EXPECT_TRUE(log_.sink().contains("trace", "SyncConsoleHandler initialization: 2 sources"));
}

TEST_F(SyncConsoleTest, WorkersEmittingAtOnceKeepEveryBlockWhole) {
  const std::vector<std::string> sources = {"a", "b", "c"};
  SyncConsoleHandler console(sources, out_);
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
  for (auto& worker : workers) worker.join();
  bytes = drawn();

  // Every redraw is three erases followed by three whole lines.
  const std::string redraw_start = UP_AND_ERASE + UP_AND_ERASE + UP_AND_ERASE;
  std::size_t pos = 0;
  int redraws = 0;
  while (pos < bytes.size()) {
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
  EXPECT_EQ(redraws, ROUNDS * 3);
}

}  // namespace
