#pragma once

#include <memory>
#include <vector>

#include "reports/result.h"

namespace qit::testing {

/// The records of `result` in their order, each as the tester's own record type (null for a
/// record of another type).
template <typename Record>
std::vector<std::shared_ptr<Record>> records_as(const Result& result) {
  std::vector<std::shared_ptr<Record>> records;
  for (const auto& record : result.tests)
    records.push_back(std::dynamic_pointer_cast<Record>(record));
  return records;
}

}  // namespace qit::testing
