#include "reports/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

std::runtime_error write_error(const std::string& path, int error) {
  return std::runtime_error("Can't write " + path + ": " + std::strerror(error));
}

// The temporary files of the writes in progress, so that a process ending in the middle of one
// can remove it. Never destroyed: the process may end while it is used.
struct Unfinished {
  std::mutex mutex;
  std::set<std::string> paths;
};
Unfinished& unfinished() {
  static auto* writes = new Unfinished();
  return *writes;
}

void note_unfinished(const std::string& temporary, bool in_progress) {
  auto& writes = unfinished();
  std::lock_guard<std::mutex> lock(writes.mutex);
  if (in_progress) {
    writes.paths.insert(temporary);
  } else {
    writes.paths.erase(temporary);
  }
}

// A hidden name beside `path` that no other writer of this process or another one uses.
std::string temporary_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  const std::string name = "." + target.filename().string() + ".tmp" + std::to_string(::getpid()) +
                           "-" + std::to_string(counter++);
  return (target.parent_path() / name).string();
}

// Opens a new temporary file beside `path`; its permissions follow the process's umask, as
// those of a file opened the ordinary way would.
int create_temporary(const std::string& path, std::string& temporary) {
  for (;;) {
    temporary = temporary_name(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      note_unfinished(temporary, true);
      return fd;
    }
    if (errno != EEXIST) throw write_error(path, errno);
  }
}

// 0 when every byte reached the disk, else the error.
int write_and_sync(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content) {
  // rename() would replace a file the user protected against writing: refuse as a write would.
  if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT) throw write_error(path, errno);

  std::string temporary;
  const int fd = create_temporary(path, temporary);
  int error = write_and_sync(fd, content);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  note_unfinished(temporary, false);
  if (error != 0) throw write_error(path, error);
}

void remove_unfinished_writes() {
  auto& writes = unfinished();
  std::lock_guard<std::mutex> lock(writes.mutex);
  for (const auto& temporary : writes.paths) ::unlink(temporary.c_str());
  writes.paths.clear();
}

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::error_code ignored;
  if (!file || std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error("Can't open " + path);
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
