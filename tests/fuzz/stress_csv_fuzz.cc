// Fuzz target of the stress test's frame-rate reader: any bytes as the inference tool's CSV
// file. A rate it gives must be finite and be the whole text of the last "fps" field of the
// first data row read as a number; anything else must be refused with one of its three errors.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testers/stress_tester.h"

namespace {

// The lines of `text` without their line ends ("\n" or "\r\n"), split at commas.
std::vector<std::vector<std::string>> rows_of(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < text.size() && rows.size() < 2) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (line.empty() || line.back() == ',') fields.emplace_back();
    rows.push_back(fields);
    start = end + 1;
  }
  return rows;
}

// Whether the whole of `field` is a finite number.
bool is_number(const std::string& field) {
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(field.c_str(), &end);
  return end != field.c_str() && end == field.c_str() + field.size() && errno != ERANGE &&
         std::isfinite(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream csv(text);
  const auto rows = rows_of(text);
  std::size_t column = SIZE_MAX;
  if (!rows.empty()) {
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
      if (rows[0][i] == "fps") column = i;
    }
  }
  const bool has_field = column != SIZE_MAX && rows.size() > 1 && column < rows[1].size();
  try {
    const double fps = read_fps(csv);
    if (!has_field || !is_number(rows[1][column])) __builtin_trap();
    if (fps != std::strtod(rows[1][column].c_str(), nullptr)) __builtin_trap();
  } catch (const std::runtime_error& error) {
    const std::string expected =
        column == SIZE_MAX ? "Header 'fps' not found in the CSV file."
        : !has_field       ? "No data found in the CSV file."
                           : "No valid FPS value in the CSV file: '" + rows[1][column] + "'";
    // what() ends at a NUL byte of the quoted field.
    if (has_field && is_number(rows[1][column])) __builtin_trap();
    if (std::strcmp(error.what(), expected.c_str()) != 0) __builtin_trap();
  }
  return 0;
}
