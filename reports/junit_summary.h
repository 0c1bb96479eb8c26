#pragma once

#include <string>

#include "reports/result.h"

inline const std::string junit_summary = "summary.junit.xml";

/// Where, with what and when a run was made.
struct RunIdentity {
  std::string host;
  std::string tool_version;
  std::string started;
  std::string ended;
};

/// The Result as a JUnit XML document: one test suite per test, in run order, one test case
/// per summary line (named from the test and the module's location, timed by its duration),
/// with a failure element carrying the fail description of each line that is not a "Pass".
std::string junit_document(const Result& result);
/// The same, each test suite with the run's identity as its properties.
std::string junit_document(const Result& result, const RunIdentity& identity);

/// Writes junit_document to "summary.junit.xml" in the working directory, replacing it whole,
/// with this host, this tool's version, the run's date as its start and now as its end.
/// Raises "Can't write summary.junit.xml: <reason>".
void create_junit_summary(const Result& result);

/// `text` made fit for XML character data and attribute values: markup characters and line
/// ends as references, bytes that are not UTF-8 and characters XML forbids as U+FFFD.
std::string xml_escape(const std::string& text);
