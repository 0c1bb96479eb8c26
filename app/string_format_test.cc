/*
 * Checks string_format against known results and the redirection against real files and
 * descriptors. The redirection tests share a fixture whose temporary path carries the process id
 * and is removed after each test. They move the test process's own stdout and stderr, so the
 * streams are restored before the assertions run.
 */
#include "app/string_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StringFormat, FormatsLikePrintf) {
  EXPECT_EQ(string_format("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(string_format("%f", 20.0), "20.000000");
  EXPECT_EQ(string_format("%s", ""), "");
}

TEST(StringFormat, KeepsLongResultsWhole) {
  // With its brackets the result is 5002 characters, so a small fixed buffer would cut it.
  const std::string long_text(5000, 'a');
  EXPECT_EQ(string_format("[%s]", long_text.c_str()), "[" + long_text + "]");
}

class RedirectOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("qit_redirect_" + std::to_string(::getpid()) + ".txt");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
};

TEST_F(RedirectOutput, OverwritesTheStartOfALongerFileAndKeepsItsTail) {
  std::ofstream(path_) << "0123456789tail";

  auto saved = redirect_output(path_.string());
  std::fputs("abc", stdout);
  // Both descriptors share one file offset, so flushing here puts "abc" ahead of "DE"; the five
  // bytes then replace "01234" and leave "56789tail".
  std::fflush(stdout);
  std::fputs("DE", stderr);
  restore_output(saved);

  EXPECT_EQ(read_file(path_), "abcDE56789tail");
}

TEST_F(RedirectOutput, CreatesAMissingFileAndRestoresTheStreams) {
  auto saved = redirect_output(path_.string());
  std::printf("inside\n");
  restore_output(saved);
  std::printf("%s", "");  // stdout must be usable again

  EXPECT_EQ(read_file(path_), "inside\n");
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(RedirectOutput, ScopeRestoresTheStreamsWhenAnErrorLeavesIt) {
  // The links name what each descriptor points to, so equal links before and after show that
  // unwinding put both streams back.
  const auto stdout_before = std::filesystem::read_symlink("/proc/self/fd/1");
  const auto stderr_before = std::filesystem::read_symlink("/proc/self/fd/2");
  try {
    RedirectedOutput redirected(path_.string());
    throw std::runtime_error("the runtime failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/1"), stdout_before);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/2"), stderr_before);
}

TEST_F(RedirectOutput, LeavesOutputAloneWhenTheFileCannotBeOpened) {
  // The open fails but the duplicates are still returned, so restoring works as usual; F_GETFD
  // gives -1 for a closed descriptor.
  auto saved = redirect_output("/nonexistent-dir/file");
  restore_output(saved);
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

}  // namespace
