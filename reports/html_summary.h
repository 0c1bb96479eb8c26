#pragma once

#include <string>

inline const std::string html_summary = "summary.html";
/// The folder under the working folder that holds one time-stamped folder per finished run.
inline const std::string reports_root = "integration_tool_reports";

/// Puts "summary.json" into the installed template as "summary.html" (replaced whole); with
/// `final` true, copies the summaries into a new time-stamped report directory. Raises
/// "Can't open <file>" for an unreadable input and "Can't write <file>: <reason>".
void create_html_summary(bool final);
/// The same with another template; raises "Can't open <path>", or std::out_of_range when the
/// template holds no placeholder.
void create_html_summary(bool final, const std::string& template_path);

/// Makes the report directory of this moment and copies the three summaries (JSON, HTML,
/// JUnit XML) into it.
void copy_to_report_dir(bool final);

/// The local date and time as "%d-%m-%Y %H-%M-%S".
std::string get_date();

/// The name of the host the tool runs on; "" when the system gives none.
std::string this_host_name();

/// Creates `path` (0775); an existing directory is fine. Raises "Can't create reports directory".
void createDirectory(const std::string& path);

/// Copies `from` to `to` byte for byte, replacing `to` whole. Raises "Can't open <from>" and
/// "Can't write <to>: <reason>".
void copyFile(const std::string& from, const std::string& to);
