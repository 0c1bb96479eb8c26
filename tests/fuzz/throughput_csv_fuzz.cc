// Fuzz target of the throughput test's rate reader: any bytes as the inference tool's CSV file,
// read for both rate columns the way the test reads them (the header line and the first data
// row). A rate it gives must be finite and be the number its field starts with, divided by 1000;
// anything else must be refused with one of the reader's errors.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testers/pcie_throughput_tester.h"

namespace {

const std::string kPath = ".csv";

// The field of `column` in `row`, found without the reader's splitter: the text after as many
// commas as the header has before the column's name, up to the next comma. False when the row
// has too few commas.
bool field_of(const std::string& header, const std::string& row, const std::string& column,
              std::string& field) {
  const std::size_t at = header.find(column);
  std::size_t commas = 0;
  for (std::size_t i = 0; i < at; ++i) commas += header[i] == ',';
  std::size_t start = 0;
  for (; commas > 0; --commas) {
    const std::size_t comma = row.find(',', start);
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
  field = row.substr(start, row.find(',', start) - start);
  return true;
}

// Whether `field` starts with a finite 32-bit number.
bool is_number(const std::string& field) {
  errno = 0;
  char* end = nullptr;
  const float number = std::strtof(field.c_str(), &end);
  return end != field.c_str() && errno != ERANGE && std::isfinite(number);
}

void check(const std::string& header, const std::string& row, const std::string& column) {
  std::string field;
  const bool has_column = header.find(column) != std::string::npos;
  const bool has_field = has_column && field_of(header, row, column, field);
  try {
    const float rate = throughput_csv_rate(header, row, column, kPath);
    if (!has_field || !is_number(field) || !std::isfinite(rate)) __builtin_trap();
    if (rate != std::strtof(field.c_str(), nullptr) / 1000) __builtin_trap();
  } catch (const std::logic_error& error) {
    // std::invalid_argument and std::out_of_range from the number conversion.
    if (!has_field || is_number(field) || std::string(error.what()) != "stof") __builtin_trap();
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    const std::string expected = has_column
                                     ? "No " + column + " value in the first row of the CSV file "
                                     : "No column " + column + " in the CSV file ";
    if (has_field || text != expected + kPath) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream csv(std::string(reinterpret_cast<const char*>(data), size));
  std::string header;
  std::string row;
  std::getline(csv, header);
  std::getline(csv, row);
  check(header, row, "recv_rate");
  check(header, row, "send_rate");
  return 0;
}
