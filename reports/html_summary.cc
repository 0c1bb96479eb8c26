#include "reports/html_summary.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "app/clock.h"
#include "app/install_paths.h"
#include "app/logger.h"
#include "reports/atomic_file.h"
#include "reports/json_summary.h"
#include "reports/junit_summary.h"
#include "reports/summary_gate.h"

namespace {

// The template holds the data as a quoted string literal of its script; the quotes belong to
// the placeholder, so after the replacement the script holds the JSON object itself.
const std::string kPlaceholder = "\"%INTEGRATION_DATA%\"";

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
  std::erase(json_text, '\n');

  const auto position = page.find(kPlaceholder);
  if (position == std::string::npos) {
    throw std::out_of_range("Template " + template_path + " holds no " + kPlaceholder);
  }
  page.replace(position, kPlaceholder.size(), escape_json_for_script(json_text));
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
