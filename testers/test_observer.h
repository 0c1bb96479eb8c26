#pragma once

#include <string>

/// A test that watches the others rather than loading the modules itself: the driver tells it
/// where each selected test starts and ends, and runs it once the others are over (also when
/// the run stopped after a failed test).
class TestObserver {
 public:
  virtual ~TestObserver() = default;

  /// The test named `test` (its display name) is about to start.
  virtual void test_starting(const std::string& test) = 0;
  /// The test named `test` has ended, passed or failed.
  virtual void test_ended(const std::string& test) = 0;
};
