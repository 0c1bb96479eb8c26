/*
 * Gives InferMode its list of modes and its texts, which InferRunner puts in log names and tool
 * arguments.
 */
#include "inference/infer_mode.h"

namespace qit {

const std::array<InferMode, 2> InferMode::All = {InferMode::hw_only, InferMode::streaming};

std::string InferMode::ToString(InferMode mode) {
  switch (static_cast<Value>(mode)) {
    case hw_only:
      return "hw_only";
    case streaming:
      return "streaming";
  }
  return "unknown";
}

}  // namespace qit
