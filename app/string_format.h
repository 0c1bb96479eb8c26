#pragma once

#include <string>
#include <utility>

/// printf-style formatting into a string. Raises std::logic_error when the format is invalid.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Sends the process's standard output and error into `path` (created 0600, not truncated:
/// writing starts at its beginning). Returns the saved descriptors (stdout, stderr).
std::pair<int, int> redirect_output(const std::string& path);

/// Undoes redirect_output and closes the saved descriptors.
void restore_output(std::pair<int, int> saved);

/// Standard output and error sent into a file for the lifetime of the object, and restored
/// however the scope ends.
class RedirectedOutput {
 public:
  explicit RedirectedOutput(const std::string& path) : saved_(redirect_output(path)) {}
  ~RedirectedOutput() { restore_output(saved_); }
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

 private:
  std::pair<int, int> saved_;
};
