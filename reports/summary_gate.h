#pragma once

namespace qit {

/// Closes the summaries for good: from then on create_json_summary, create_junit_summary and
/// create_html_summary write nothing. An interrupted run calls it before it stops the inference
/// tools, so that no summary shows records that the interrupt itself cut short.
void close_summaries();

/// Whether close_summaries() has been called.
bool summaries_closed();

}  // namespace qit
