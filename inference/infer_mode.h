#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qit {

/// How the inference tool feeds the network: from device memory only, or streamed from the host.
class InferMode {
 public:
  enum Value : std::int32_t { hw_only = 0, streaming = 1 };

  constexpr InferMode(Value value = hw_only) : value_(value) {}  // NOLINT: used like the enum
  constexpr operator Value() const { return value_; }            // NOLINT

  /// "hw_only", "streaming", or "unknown" for any other value.
  static std::string ToString(InferMode mode);

  /// Every mode, in the order the performance test runs them.
  static const std::array<InferMode, 2> All;

 private:
  Value value_;
};

static_assert(sizeof(InferMode) == 4, "result records keep the mode as a 32-bit value");

/// What a runner tells its observers about an alarm of its device.
enum InferRunSubscriptionStatus : std::int32_t {
  NO_EVENT = 0,
  OTHER_EVENT = 1,
  OVERCURRENT = 2,
  OVERTEMPERATURE = 3,
};

}  // namespace qit
