/*
 * Implements the clock on the standard library, with system_clock for readings and a sleep of the
 * calling thread for waits; a zero or negative wait returns at once.
 */
#include <chrono>
#include <thread>

#include "app/clock.h"

namespace qit {
namespace {

class SystemClock : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

std::shared_ptr<Clock> make_platform_clock() {
  return std::make_shared<SystemClock>();
}

}  // namespace qit
