/*
 * Wraps one mutex with a count and a per-thread flag, both changed only while the mutex is held.
 * The plain calls build on the quiet ones and add a trace line.
 */
#include "app/output_sync.h"

#include "app/logger.h"

namespace qit {

std::mutex output_sync::output_handler_lock;
std::uint8_t output_sync::count = 0;

namespace {
thread_local bool held_here = false;
}  // namespace

void output_sync::lock() {
  lock_quietly();
  unsigned holders = count;
  if (auto logger = get_logger()) logger->trace("output locked ({})", holders);
}

void output_sync::unlock() {
  // Read before the release, because afterwards another thread may already be changing the count.
  const unsigned holders = count - 1u;
  unlock_quietly();
  if (auto logger = get_logger()) logger->trace("output unlocked ({})", holders);
}

void output_sync::lock_quietly() {
  output_handler_lock.lock();
  held_here = true;
  ++count;
}

void output_sync::unlock_quietly() {
  --count;
  held_here = false;
  output_handler_lock.unlock();
}

bool output_sync::held_by_this_thread() {
  return held_here;
}

}  // namespace qit
