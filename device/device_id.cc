/*
 * Converts a PCIe location between the runtime's scan record, text and four numbers. The parser
 * moves one position through the text and each helper advances it past what it used, so the calls
 * must follow the order of the fields.
 */
#include "device/device_id.h"

#include <fmt/format.h>
#include <cctype>

namespace qit {
namespace {

// Reads one hexadecimal number at `pos` (leading blanks skipped); 0 when there is none.
std::uint32_t read_hex(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  std::uint32_t value = 0;
  while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos])));
    // Letters are already lower case, so one subtraction serves both cases: "1c" gives 1 * 16 + 12
    // = 28.
    value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++pos;
  }
  return value;
}

// Steps over one character whatever it is, and stays put at the end of the text, so the remaining
// fields of a short text read as 0.
void skip_separator(const std::string& text, std::size_t& pos) {
  if (pos < text.size()) ++pos;
}

}  // namespace

DeviceID::DeviceID(const quarvelrt::quarvel_pcie_device_info_t& info)
    : domain(info.domain), bus(info.bus), device(info.device), function(info.func) {}

DeviceID::DeviceID(const std::string& text) {
  std::size_t pos = 0;
  if (text.size() == 10 || text.size() == 12) {
    domain = read_hex(text, pos);
    skip_separator(text, pos);
  }
  bus = read_hex(text, pos);
  skip_separator(text, pos);
  device = read_hex(text, pos);
  skip_separator(text, pos);
  function = read_hex(text, pos);
}

std::string DeviceID::str() const {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", domain, bus, device, function);
}

}  // namespace qit
