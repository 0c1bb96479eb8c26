#include "reports/html_summary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/clock.h"
#include "app/install_paths.h"
#include "app/logger.h"
#include "device/pci_tree.h"
#include "reports/atomic_file.h"
#include "reports/json_summary.h"
#include "reports/junit_summary.h"
#include "reports/summary_gate.h"

namespace {

// The template holds the data as a quoted word, in a script or in a JSON data element; the
// quotes belong to the placeholder, so after the replacement it holds the JSON object itself.
const std::string kPlaceholder = "\"%INTEGRATION_DATA%\"";
// Where a template wants the facts of the run that the JSON summary does not hold.
const std::string kFactsPlaceholder = "\"%RUN_FACTS%\"";
const std::string kReportsRoot = "integration_tool_reports";

// The current local time in the classic locale, so that %b is the English month name.
std::string local_time_text(const char* format) {
  const std::time_t now = static_cast<std::time_t>(qit::clock().now_seconds());
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::put_time(&local, format);
  return text.str();
}

// JSON text that can sit inside a script element: nothing in it can end the element or start
// markup, and line separators cannot end a JavaScript string. The escapes are JSON's own, so
// the text stays the same JSON value.
std::string escape_json_for_script(const std::string& json_text) {
  std::string escaped;
  escaped.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else if (json_text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      escaped += "\\u2028";
      i += 2;
    } else if (json_text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      escaped += "\\u2029";
      i += 2;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The JSON text without the blanks between its tokens; strings stay exactly as they are.
std::string compact_json(const std::string& json_text) {
  std::string compact;
  compact.reserve(json_text.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : json_text) {
    if (in_string) {
      compact += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      if (c == '"') in_string = true;
      compact += c;
    }
  }
  return compact;
}

std::string first_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// The PCIe link of each tested module as the kernel reports it now: the summary holds only the
// generation derived from it, 0 for a speed the table does not know.
nlohmann::json links_of_tested_modules(const std::string& json_text) {
  static const std::regex kLocation("[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]");
  nlohmann::json links = nlohmann::json::object();
  const auto summary = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!summary.is_object() || !summary.contains("Integration Tool")) return links;
  const auto& tool = summary["Integration Tool"];
  if (!tool.is_object() || !tool.contains("Generic info")) return links;
  const auto& info = tool["Generic info"];
  if (!info.is_object() || !info.contains("Tested modules")) return links;
  for (const auto& module : info["Tested modules"]) {
    if (!module.is_object() || !module.contains("PCIe location")) continue;
    const auto& location = module["PCIe location"];
    // Only a location makes a path: nothing from the data may lead elsewhere.
    if (!location.is_string() || !std::regex_match(location.get<std::string>(), kLocation)) {
      continue;
    }
    const std::string folder = qit::pci_devices_root() + location.get<std::string>() + "/";
    nlohmann::json link = nlohmann::json::object();
    for (const char* name :
         {"current_link_speed", "current_link_width", "max_link_speed", "max_link_width"}) {
      link[name] = first_line_of(folder + name);
    }
    links[location.get<std::string>()] = link;
  }
  return links;
}

// What the page shows beside the summary: where and with which tool version the run was made,
// when this report was written, whether it is the final one, and each module's link texts.
std::string run_facts(const std::string& json_text, bool final) {
  nlohmann::json facts = {{"Host", this_host_name()},
                          {"Tool version", QuarvelIntegrationToolVersion},
                          {"Report written", get_date()},
                          {"Final", final},
                          {"Links", links_of_tested_modules(json_text)}};
  return facts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void create_html_summary(bool final) {
  create_html_summary(final, html_template);
}

void create_html_summary(bool final, const std::string& template_path) {
  if (qit::summaries_closed()) {
    qit::get_logger()->trace("HTML summary not written: the run is ending");
    return;
  }
  qit::get_logger()->trace("creating HTML summary");
  std::string json_text = read_whole_file(json_summary);
  std::string page = read_whole_file(template_path);

  const auto position = page.find(kPlaceholder);
  if (position == std::string::npos) {
    throw std::out_of_range("Template " + template_path + " holds no " + kPlaceholder);
  }
  // Both places are found in the template itself, and the later one is filled first, so that
  // nothing in the data can be taken for a placeholder.
  const auto facts_position = page.find(kFactsPlaceholder);
  const auto fill_facts = [&] {
    page.replace(facts_position, kFactsPlaceholder.size(),
                 escape_json_for_script(run_facts(json_text, final)));
  };
  if (facts_position != std::string::npos && facts_position > position) fill_facts();
  // The page holds the data on one line without blanks: indentation is most of a big summary.
  page.replace(position, kPlaceholder.size(), escape_json_for_script(compact_json(json_text)));
  if (facts_position != std::string::npos && facts_position < position) fill_facts();
  if (!qit::write_summary(html_summary, page)) {
    qit::get_logger()->trace("HTML summary not written: the run is ending");
    return;
  }

  if (final) copy_to_report_dir(true);
}

void copy_to_report_dir(bool final) {
  const std::string directory = reports_root + "/" + local_time_text("%Y-%b-%d_%H-%M-%S") + "/";
  createDirectory(reports_root);
  createDirectory(directory);
  copyFile(json_summary, directory + json_summary);
  copyFile(html_summary, directory + html_summary);
  copyFile(junit_summary, directory + junit_summary);

  const auto level = final ? spdlog::level::info : spdlog::level::trace;
  auto logger = qit::get_logger();
  logger->log(level, "JSON summary is ready: {}", directory + json_summary);
  logger->log(level, "HTML summary is ready: {}", directory + html_summary);
  logger->log(level, "JUnit summary is ready: {}", directory + junit_summary);
}

std::string get_date() {
  return local_time_text("%d-%m-%Y %H-%M-%S");
}

std::string this_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void createDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0775) == 0) return;
  const int error = errno;
  struct stat status {};
  if (error == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  qit::get_logger()->trace("can't create directory {}: {}", path, std::strerror(error));
  throw std::runtime_error("Can't create reports directory");
}

void copyFile(const std::string& from, const std::string& to) {
  write_file_atomically(to, read_whole_file(from));
}
