#pragma once

#include <string>

namespace qit {

/// Clears the working folder `dir` of an earlier run's summaries (summary.json, summary.html,
/// summary.junit.xml), so that a run that fails or is interrupted leaves none that could be
/// read as its own. A file with an identical copy in a report folder of `dir` is removed (the
/// copy stays); one without (the interim summary of a run that never finished) is renamed to
/// "summary.unfinished-<its time>.json" and the like, and the log says so. Temporary files of
/// summary writes cut short are removed. Raises std::runtime_error when a file can be neither
/// removed nor renamed.
void set_aside_earlier_summaries(const std::string& dir = ".");

}  // namespace qit
