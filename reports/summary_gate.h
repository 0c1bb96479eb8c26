#pragma once

#include <string>
#include <string_view>

namespace qit {

/// Closes the summaries for good, after a summary write in progress has ended: from then on
/// write_summary() writes nothing. An interrupted run calls it before it stops the inference
/// tools, so that no summary shows records that the interrupt itself cut short. Returns false,
/// closing nothing, once the final summaries have begun: the run has then reached its end.
bool close_summaries();

/// Whether close_summaries() has closed them.
bool summaries_closed();

/// Marks the start of the run's final summaries: from then on close_summaries() leaves them
/// open. Returns false when they are closed already (the run is being interrupted).
bool begin_final_summaries();

/// Replaces the summary file `path` with `content` as write_file_atomically() does, unless the
/// summaries are closed; returns whether it wrote. A close waits for the write to end. Raises
/// as write_file_atomically() does.
bool write_summary(const std::string& path, std::string_view content);

}  // namespace qit
