/*
 * Works through the folder in two passes. The first deletes leftover temporary files of the three
 * summary names; the second takes each summary that is a regular file and either deletes it, when
 * a report folder holds the same bytes, or renames it to a free name in the same folder. A
 * temporary file that can't be deleted is passed over, while a summary that can be neither removed
 * nor renamed ends the call with an error, leaving the summaries after it untouched.
 */
#include "reports/earlier_summaries.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/logger.h"
#include "reports/atomic_file.h"
#include "reports/html_summary.h"
#include "reports/json_summary.h"
#include "reports/junit_summary.h"

namespace qit {
namespace {

namespace fs = std::filesystem;

// Whether a report folder of `dir` holds a copy of `file` with the same content.
bool has_report_copy(const fs::path& dir, const fs::path& file, const std::string& content) {
  std::error_code error;
  // A missing reports folder sets `error` and gives an empty range, so a first run finds no copy.
  for (const auto& report : fs::directory_iterator(dir / reports_root, error)) {
    const fs::path copy = report.path() / file.filename();
    if (!fs::is_regular_file(copy, error)) continue;
    try {
      if (read_whole_file(copy.string()) == content) return true;
    } catch (const std::exception&) {
      // An unreadable copy is no copy.
    }
  }
  return false;
}

// When `file` was last written, in the report folders' form: "2026-Dec-14_01-20-00".
std::string written_at(const fs::path& file) {
  struct stat status {};
  std::time_t time = 0;
  // If stat fails, the time stays 0 and the name carries the epoch's local date.
  if (::stat(file.c_str(), &status) == 0) time = status.st_mtime;
  std::tm local{};
  localtime_r(&time, &local);
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::put_time(&local, "%Y-%b-%d_%H-%M-%S");
  return text.str();
}

// "summary.unfinished-<time>.json" for "summary.json", and the like; never an existing name.
fs::path unfinished_name(const fs::path& dir, const std::string& name, const std::string& time) {
  // Splits at the first dot, so "summary.junit.xml" gives "summary" and ".junit.xml". A name
  // without a dot would make the second substr throw std::out_of_range.
  const auto dot = name.find('.');
  const std::string stem = name.substr(0, dot), rest = name.substr(dot);
  for (int n = 0;; ++n) {
    // The first try has no number; when that name is taken, "-1", "-2" and so on follow the time.
    const std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
    fs::path candidate = dir / (stem + ".unfinished-" + time + suffix + rest);
    std::error_code error;
    // The link itself is examined, so a dangling link counts as taken too. This matters because
    // rename silently replaces an existing file.
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
}

}  // namespace

void set_aside_earlier_summaries(const std::string& dir_name) {
  const fs::path dir(dir_name);
  auto logger = get_logger();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    for (const auto& summary : {json_summary, html_summary, junit_summary}) {
      // A prefix test: whatever follows ".summary.json.tmp" in the name matches.
      if (name.rfind("." + summary + ".tmp", 0) == 0) {
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
      }
    }
  }
  for (const auto& summary : {json_summary, html_summary, junit_summary}) {
    const fs::path file = dir / summary;
    // Links are not followed: a summary that is a symbolic link stays where it is, like a folder
    // of that name.
    if (!fs::is_regular_file(fs::symlink_status(file, error))) continue;
    std::string content;
    try {
      content = read_whole_file(file.string());
    } catch (const std::exception&) {
    }
    if (has_report_copy(dir, file, content)) {
      if (!fs::remove(file, error)) {
        throw std::runtime_error("Can't remove the earlier run's " + summary + ": " +
                                 error.message());
      }
      logger->trace("removed the earlier run's {}: its report folder holds a copy", summary);
      continue;
    }
    const fs::path kept = unfinished_name(dir, summary, written_at(file));
    fs::rename(file, kept, error);
    if (error) {
      throw std::runtime_error("Can't set aside the earlier run's " + summary + ": " +
                               error.message());
    }
    logger->info(
        "The earlier run's {} is in no report folder (that run did not finish): kept as {}",
        summary, kept.filename().string());
  }
}

}  // namespace qit
