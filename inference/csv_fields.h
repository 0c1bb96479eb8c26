#pragma once

#include <string>
#include <vector>

namespace qit {

/// The fields of one line of the inference tool's CSV output, split at every comma: "a,b,"
/// gives three fields, the last one empty.
inline std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace qit
