/*
 * Hands out the process-wide clock: the replacement when one is installed through set_clock,
 * otherwise a platform clock that is built on first use and kept from then on.
 */
#include "app/clock.h"

#include <atomic>

namespace qit {
namespace {

std::shared_ptr<Clock>& platform_clock() {
  static std::shared_ptr<Clock> instance = make_platform_clock();
  return instance;
}

std::atomic<std::shared_ptr<Clock>*> replaced{nullptr};
std::shared_ptr<Clock> replacement_holder;

}  // namespace

Clock& clock() {
  if (auto* r = replaced.load()) return **r;
  return *platform_clock();
}

void set_clock(std::shared_ptr<Clock> replacement) {
  replaced.store(nullptr);
  replacement_holder = std::move(replacement);
  if (replacement_holder) replaced.store(&replacement_holder);
}

}  // namespace qit
