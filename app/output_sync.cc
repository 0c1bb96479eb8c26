#include "app/output_sync.h"

#include "app/logger.h"

namespace qit {

std::mutex output_sync::output_handler_lock;
std::uint8_t output_sync::count = 0;

void output_sync::lock() {
  output_handler_lock.lock();
  ++count;
  unsigned holders = count;
  if (auto logger = get_logger()) logger->trace("output locked ({})", holders);
}

void output_sync::unlock() {
  --count;
  unsigned holders = count;
  output_handler_lock.unlock();
  if (auto logger = get_logger()) logger->trace("output unlocked ({})", holders);
}

}  // namespace qit
