#pragma once

// Test support: ends a hung test within a bound instead of letting it stall the suite.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qit::testing {

/// Aborts the test process, naming the test, when it is still alive `bound` after
/// construction. A fixture member: every wait of the test, including joins and spin loops,
/// is then bounded.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    thread_ = std::thread([this, bound] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_.wait_for(lock, bound, [this] { return finished_; })) {
        std::fprintf(stderr, "%s still runs after %lld s: it hangs\n", name_.c_str(),
                     static_cast<long long>(bound.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace qit::testing
