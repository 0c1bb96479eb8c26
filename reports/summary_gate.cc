#include "reports/summary_gate.h"

#include <atomic>

namespace qit {
namespace {

std::atomic<bool> closed{false};

}  // namespace

void close_summaries() {
  closed = true;
}

bool summaries_closed() {
  return closed;
}

}  // namespace qit
