/*
 * Turns a Result into a JUnit XML report and hands its text to the summary writer. suites_of
 * groups the summary lines by test name and pairs each line with the record at the same index;
 * junit_document then adds up the totals and writes the suites, with write_case producing each
 * test case. Text taken from the result passes through xml_escape, which checks UTF-8 by itself,
 * so odd bytes cannot break the document. The grouped cases hold pointers into the Result, which
 * must stay alive and unchanged until the text is built.
 */
#include "reports/junit_summary.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "app/cli.h"
#include "app/logger.h"
#include "reports/atomic_file.h"
#include "reports/html_summary.h"
#include "reports/summary_gate.h"

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the UTF-8 sequence at `i` and its code point, or 0 when it is not one.
std::size_t utf8_sequence(const std::string& text, std::size_t i, std::uint32_t& code_point) {
  // The cast to unsigned matters where char is signed: bytes from 0x80 up would otherwise be
  // negative and fail the range checks.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    // The index must be inside the text, since the lead byte is read without a check. On a return
    // of 0 the code point may be half built, so callers have to look at the length first.
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07u, minimum = 0x10000;
  } else {
    // This covers continuation bytes without a lead, 0xC0 and 0xC1, which could only start
    // overlong forms, and leads above 0xF4, which lie beyond U+10FFFF.
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    // Each further byte adds six bits: E2 82 AC starts with 2, becomes 130 and ends as 8364, which
    // is U+20AC.
    code_point = (code_point << 6) | (byte(i + k) & 0x3Fu);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // The lead byte alone cannot rule these out: E0 80 80 is an overlong zero, ED A0 80 is the
  // surrogate U+D800 and F4 90 80 80 is U+110000.
  if (code_point < minimum || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

// The characters XML 1.0 allows in a document.
bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string seconds(float value) {
  char text[32];
  // Negative durations and NaN both fail the comparison and print as 0.000. snprintf limits the
  // text to the buffer.
  std::snprintf(text, sizeof text, "%.3f", value > 0 ? static_cast<double>(value) : 0.0);
  return text;
}

struct Case {
  const TestSummary* summary;
  const TestDetails* record;  // may be null
};

struct Suite {
  std::string name;
  std::vector<Case> cases;
  int failures = 0;
  float time = 0;  // the modules of one test run side by side: the longest of its cases
};

// Suites in run order; a test's lines stay together under the first place it appears.
std::vector<Suite> suites_of(const Result& result) {
  std::vector<Suite> suites;
  std::map<std::string, std::size_t> index;
  const auto& lines = result.generic_info.tests_summary;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TestSummary& line = lines[i];
    auto [position, added] = index.try_emplace(line.test_name, suites.size());
    if (added) suites.push_back({line.test_name, {}, 0, 0});
    Suite& suite = suites[position->second];
    // Lines and records are matched by position alone, so both lists must be filled in the same
    // order. A line beyond the end of the records gets no record.
    const TestDetails* record = i < result.tests.size() ? result.tests[i].get() : nullptr;
    suite.cases.push_back({&line, record});
    // Anything but the exact text "Pass" counts as a failure. write_case makes the same
    // comparison, and the two must agree or the counts will not match the failure elements.
    if (line.pass_fail != "Pass") ++suite.failures;
    if (line.test_duration > suite.time) suite.time = line.test_duration;
  }
  return suites;
}

void write_case(std::string& xml, const Suite& suite, const Case& test_case) {
  const TestSummary& line = *test_case.summary;
  xml += "    <testcase name=\"" + xml_escape(suite.name + " " + line.pcie_location) +
         "\" classname=\"" + xml_escape(suite.name) + "\" time=\"" + seconds(line.test_duration) +
         "\"";
  if (line.pass_fail == "Pass") {
    xml += "/>\n";
    return;
  }
  std::string description = test_case.record ? test_case.record->fail_description : "";
  // With no record, or a record without a description, the status text stands in so that the
  // message is not empty.
  if (description.empty()) description = line.pass_fail;
  const std::string escaped = xml_escape(description);
  xml += ">\n      <failure message=\"" + escaped + "\" type=\"" + xml_escape(line.pass_fail) +
         "\">" + escaped + "</failure>\n    </testcase>\n";
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c = 0;
    const std::size_t length = utf8_sequence(text, i, c);
    if (length == 0 || !xml_char(c)) {
      escaped += kReplacement;
      // A bad byte is skipped alone, so the bytes after it get their own chance: "M", 0xE9, "dule"
      // keeps its "d". A well-formed character that XML forbids is replaced as a whole. Writing it
      // as a reference would not help, as XML 1.0 forbids that too.
      i += length == 0 ? 1 : length;
      continue;
    }
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      // Attribute values would turn these into spaces: references keep them.
      case '\t':
        escaped += "&#9;";
        break;
      case '\n':
        escaped += "&#10;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      default:
        escaped.append(text, i, length);
    }
    i += length;
  }
  return escaped;
}

std::string junit_document(const Result& result) {
  // Fields left empty in the default identity add no property.
  return junit_document(result, RunIdentity{});
}

std::string junit_document(const Result& result, const RunIdentity& identity) {
  std::string properties;
  // The table only points at the strings of identity and sets the order in which the properties
  // are written.
  const std::pair<const char*, const std::string*> kProperties[] = {
      {"host", &identity.host},
      {"tool_version", &identity.tool_version},
      {"run_started", &identity.started},
      {"run_ended", &identity.ended}};
  for (const auto& [name, value] : kProperties) {
    if (value->empty()) continue;
    properties += "      <property name=\"" + std::string(name) + "\" value=\"" +
                  xml_escape(*value) + "\"/>\n";
  }
  // The wrapper is added only when at least one property exists, so no empty properties element is
  // written.
  if (!properties.empty()) properties = "    <properties>\n" + properties + "    </properties>\n";

  const auto suites = suites_of(result);
  std::size_t tests = 0;
  int failures = 0;
  float time = 0;
  for (const auto& suite : suites) {
    // The total time adds the suites, while each suite counts only its longest case: cases of 10 s
    // and 12 s in one suite and 5 s in another give 17 s.
    tests += suite.cases.size();
    failures += suite.failures;
    time += suite.time;  // the tests run one after another
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"Quarvel Integration Tool\" tests=\"" + std::to_string(tests) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"" + seconds(time) +
         "\">\n";
  for (const auto& suite : suites) {
    xml += "  <testsuite name=\"" + xml_escape(suite.name) + "\" tests=\"" +
           std::to_string(suite.cases.size()) + "\" failures=\"" + std::to_string(suite.failures) +
           "\" errors=\"0\" skipped=\"0\" time=\"" + seconds(suite.time) + "\">\n";
    // The same block is repeated in each suite, ahead of its cases.
    xml += properties;
    for (const auto& test_case : suite.cases) write_case(xml, suite, test_case);
    xml += "  </testsuite>\n";
  }
  xml += "</testsuites>\n";
  return xml;
}

void create_junit_summary(const Result& result) {
  qit::get_logger()->trace("creating JUnit summary");
  // The values are positional and must follow the field order of RunIdentity. The end of the run
  // is what get_date() returns at this point, so the summary has to be created after the tests.
  const RunIdentity identity{this_host_name(), QuarvelIntegrationToolVersion,
                             result.generic_info.date_of_execution, get_date()};
  if (!qit::write_summary(junit_summary, junit_document(result, identity))) {
    qit::get_logger()->trace("JUnit summary not written: the run is ending");
  }
}
