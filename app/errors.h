#pragma once

#include <stdexcept>
#include <string>

// The program's own error types. Each carries only its message.

class NoDeviceFound : public std::runtime_error {
 public:
  NoDeviceFound() : std::runtime_error("No Device Found") {}
  explicit NoDeviceFound(const std::string& detail)
      : std::runtime_error("No Device Found: " + detail) {}
};

class CantCreateDevice : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PowerReadFailed : public std::runtime_error {
 public:
  PowerReadFailed() : std::runtime_error("can't read power") {}
};

class TemperatureReadFailed : public std::runtime_error {
 public:
  TemperatureReadFailed() : std::runtime_error("can't read chip temperature") {}
};

class InferFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BadArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BadConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BadDeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ForkFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An error that ends the whole run whichever module's worker meets it (a summary that cannot
/// be written), rather than that module's part of a test.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OpenInferLogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
