/*
 * Formats printf-style text, and points the process's standard output and error at a file and
 * back. redirect_output returns duplicates of the old descriptors; pass them to restore_output
 * once, since it closes them.
 */
#include "app/string_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string string_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf uses up the va_list it is given, so the measuring pass takes a copy and args stays
  // valid for the second pass.
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) {
    va_end(args);
    // The result cannot be built; this is the standard library's error for a null string.
    return std::string(static_cast<const char*>(nullptr));
  }
  std::vector<char> buffer(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::pair<int, int> redirect_output(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Text still buffered is flushed first, so that it reaches the old target and not the file.
  std::fflush(stdout);
  std::fflush(stderr);
  std::pair<int, int> saved{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0),
                            ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)};
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  return saved;
}

void restore_output(std::pair<int, int> saved) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved.first >= 0) {
    ::dup2(saved.first, STDOUT_FILENO);
    ::close(saved.first);
  }
  if (saved.second >= 0) {
    ::dup2(saved.second, STDERR_FILENO);
    ::close(saved.second);
  }
}
