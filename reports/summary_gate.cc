#include "reports/summary_gate.h"

#include <mutex>

#include "reports/atomic_file.h"

namespace qit {
namespace {

// Held across every summary write, so that a close never falls between a write's check of the
// gate and its rename, and never leaves a write's temporary file behind.
std::mutex& gate_mutex() {
  // Never destroyed: an interrupt may close the gate while the process exits.
  static auto* mutex = new std::mutex();
  return *mutex;
}
bool closed = false;
bool final_begun = false;

}  // namespace

bool close_summaries() {
  std::lock_guard<std::mutex> lock(gate_mutex());
  if (final_begun) return false;
  closed = true;
  return true;
}

bool summaries_closed() {
  std::lock_guard<std::mutex> lock(gate_mutex());
  return closed;
}

bool begin_final_summaries() {
  std::lock_guard<std::mutex> lock(gate_mutex());
  if (closed) return false;
  final_begun = true;
  return true;
}

bool write_summary(const std::string& path, std::string_view content) {
  std::lock_guard<std::mutex> lock(gate_mutex());
  if (closed) return false;
  write_file_atomically(path, content);
  return true;
}

}  // namespace qit
