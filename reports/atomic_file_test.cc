/*
 * Runs write_file_atomically and read_whole_file against the real file system: plain replacement,
 * a reader that holds the old file, and several ways a write can fail. The failing cases provoke a
 * genuine system error and compare the full message; where something already stood at the path,
 * they also check that it is still there. A leftover temporary file would show up as one directory
 * entry too many. Counting the entries of "." relies on the fixture starting each test in an empty
 * working folder.
 */
#include "reports/atomic_file.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/summary_test_fixture.h"

namespace fs = std::filesystem;

namespace {

using AtomicFile = SummaryTest;

// Turns the outcome into text, so that one comparison checks both that the write raised and what
// it said. "no error" can equal none of the expected messages.
std::string error_of_writing(const std::string& path, const std::string& content) {
  try {
    write_file_atomically(path, content);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

// Nothing but the named files: no temporary file is left behind.
std::size_t entries_in(const fs::path& dir) {
  std::size_t count = 0;
  // The iterator skips "." and ".." but not other dot-files, so a hidden temporary file is counted
  // too.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

TEST_F(AtomicFile, WritesANewFileAndReplacesAnOldOneWhole) {
  write_file_atomically("out.txt", "first, and longer\n");
  EXPECT_EQ(read_file("out.txt"), "first, and longer\n");
  // Shorter than the first text: overwriting in place without truncation would leave the tail of
  // the first line behind.
  write_file_atomically("out.txt", "second\n");
  EXPECT_EQ(read_file("out.txt"), "second\n");
  EXPECT_EQ(entries_in("."), 1u);
}

TEST_F(AtomicFile, ReaderHoldingTheOldFileKeepsItsCompleteContent) {
  write_file("out.txt", "previous complete content");
  // The stream opens the old file before the write. The rename gives the name to another file, and
  // the old one lives on until the stream closes.
  std::ifstream reader("out.txt", std::ios::binary);
  write_file_atomically("out.txt", "new");
  std::ostringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), "previous complete content");
  EXPECT_EQ(read_file("out.txt"), "new");
}

TEST_F(AtomicFile, WritesIntoAnotherFolder) {
  fs::create_directory("below");
  write_file_atomically("below/out.txt", "x");
  EXPECT_EQ(read_file("below/out.txt"), "x");
  EXPECT_EQ(entries_in("below"), 1u);
}

TEST_F(AtomicFile, FolderInTheWayIsAnErrorThatNamesTheFile) {
  fs::create_directory("out.txt");
  EXPECT_EQ(error_of_writing("out.txt", "x"), "Can't write out.txt: Is a directory");
  EXPECT_TRUE(fs::is_directory("out.txt"));
  EXPECT_EQ(entries_in("."), 1u);
}

TEST_F(AtomicFile, MissingFolderIsAnError) {
  EXPECT_EQ(error_of_writing("missing/out.txt", "x"),
            "Can't write missing/out.txt: No such file or directory");
}

// A file-size limit fails the write part-way, as a full disk does.
TEST_F(AtomicFile, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  write_file("out.txt", "previous");
  // Beyond the limit the kernel sends SIGXFSZ, which by default ends the process. Ignored, it lets
  // the write fail with EFBIG, "File too large".
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Only the soft limit drops, so even an ordinary user can raise it again afterwards.
  limited.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The message is kept and checked only after the limit and the handler are restored, so that the
  // test's own output is not limited to 16 bytes.
  const std::string error = error_of_writing("out.txt", std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(error, "Can't write out.txt: File too large");
  EXPECT_EQ(read_file("out.txt"), "previous");
  EXPECT_EQ(entries_in("."), 1u);
}

TEST_F(AtomicFile, FileTheUserMayNotWriteIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write_file("out.txt", "protected");
  // The folder stays writable, so a rename alone would succeed: the refusal has to come from the
  // file's own permissions.
  fs::permissions("out.txt", fs::perms::owner_read);
  EXPECT_EQ(error_of_writing("out.txt", "x"), "Can't write out.txt: Permission denied");
  EXPECT_EQ(read_file("out.txt"), "protected");
}

// The superuser may write any file, but not one on a read-only mount: the file bound read-only
// onto itself in a folder that stays writable, where a rename over it would otherwise be tried.
TEST_F(AtomicFile, FileOnAReadOnlyMountIsRefusedToTheSuperuserToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser may make mounts";
  write_file("out.txt", "protected");
  const std::string target = fs::absolute("out.txt").string();
  ASSERT_EQ(::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // Declared between the two mounts, so that a failed second ASSERT, which returns at once, still
  // detaches the first. A file that is a mount point could not be deleted with its folder.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{target};
  // The first bind call ignores MS_RDONLY; it takes this remount to make the mount read-only.
  ASSERT_EQ(::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  EXPECT_EQ(error_of_writing("out.txt", "x"), "Can't write out.txt: Read-only file system");
  EXPECT_EQ(read_file("out.txt"), "protected");
  EXPECT_EQ(entries_in("."), 1u);
}

TEST_F(AtomicFile, ReadWholeFileReadsEveryByteAndRefusesWhatItCannotRead) {
  // The explicit length keeps what follows the zero byte.
  const std::string bytes("a\0b\r\n\xff", 6);
  write_file("in.bin", bytes);
  EXPECT_EQ(read_whole_file("in.bin"), bytes);
  fs::create_directory("folder");
  // On Linux a folder can be opened for reading and fails only at the read, so it is a case apart
  // from the missing file.
  for (const std::string path : {"missing.bin", "folder"}) {
    try {
      read_whole_file(path);
      ADD_FAILURE() << path << " raised no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "Can't open " + path);
    }
  }
}

}  // namespace
