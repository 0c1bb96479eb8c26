#include "device/link_health.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "device/pci_tree.h"

namespace qit {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  // An unreadable sysfs attribute opens but fails on the first read.
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::uint64_t> parse_count(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  for (; *end != '\0'; ++end)
    if (*end != '\n' && *end != ' ' && *end != '\t') return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// A file of "<name> <count>" lines, as the kernel writes its AER statistics: the count of
// `name`. The names vary between kernel versions, so the line is found by name, not position.
std::optional<std::uint64_t> named_count(const fs::path& file, const std::string& name) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, value, extra;
    if (!(fields >> key >> value) || fields >> extra) continue;
    if (key == name) return parse_count(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> single_count(const fs::path& file) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  return parse_count(*text);
}

AerCounts function_counts(const fs::path& dir) {
  return {named_count(dir / "aer_dev_correctable", "TOTAL_ERR_COR"),
          named_count(dir / "aer_dev_nonfatal", "TOTAL_ERR_NONFATAL"),
          named_count(dir / "aer_dev_fatal", "TOTAL_ERR_FATAL")};
}

AerCounts root_port_counts(const fs::path& dir) {
  return {single_count(dir / "aer_rootport_total_err_cor"),
          single_count(dir / "aer_rootport_total_err_nonfatal"),
          single_count(dir / "aer_rootport_total_err_fatal")};
}

LinkState link_state(const fs::path& dir) {
  LinkState link;
  if (auto text = read_text(dir / "current_link_speed")) {
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (!text->empty()) {
      link.speed_gts = link_speed_gts(*text);
      link.speed_text = std::move(*text);
    }
  }
  if (auto text = read_text(dir / "current_link_width"))
    if (auto width = parse_count(*text); width && *width <= 64)
      link.width = static_cast<unsigned>(*width);
  return link;
}

bool is_pci_location(const std::string& name) {
  static const std::regex pattern("[0-9a-fA-F]{4,}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-7]");
  return std::regex_match(name, pattern);
}

}  // namespace

std::optional<double> link_speed_gts(const std::string& text) {
  static const std::regex pattern("\\s*([0-9]+(\\.[0-9]+)?) GT/s.*");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return std::nullopt;
  return std::strtod(match[1].str().c_str(), nullptr);
}

LinkHealth read_link_health(const fs::path& devices_root, const std::string& location) {
  const fs::path entry = devices_root / location;
  LinkHealth health;
  health.counts = function_counts(entry);
  health.link = link_state(entry);

  // The entry is a link into the device hierarchy; the folder holding the function's own folder
  // is the port above it, unless it is the host bridge ("pci0000:00").
  std::error_code error;
  const fs::path real = fs::canonical(entry, error);
  if (error) return health;
  const fs::path parent = real.parent_path();
  const std::string name = parent.filename().string();
  if (!is_pci_location(name)) return health;
  health.port = PortHealth{name, function_counts(parent), root_port_counts(parent)};
  return health;
}

LinkHealth read_link_health(const std::string& location) {
  return read_link_health(fs::path(pci_devices_root()), location);
}

}  // namespace qit
