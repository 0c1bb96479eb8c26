#pragma once

#include <string>

namespace qit {

/// Keeps the modules protected when the program is killed outright (SIGKILL, the out-of-memory
/// killer), when none of its own exit paths can run. A small process of its own learns which
/// modules have their throttling switched off; once the program has ended in any way, its end of
/// the connection closes, and the guard switches throttling back on for every module still off,
/// logs it, and ends.
///
/// Start it in the main thread before any other thread starts: the guard is a copy of the
/// program made by fork. It is no child of the program (the program waits for its children),
/// and it holds none of the program's standard streams. Without it, the notes below do nothing.
void start_throttling_guard();

/// Tells the guard that the module with PCIe location `location` has its throttling off now
/// (before the switch), or on again (after it).
void guard_throttling_off(const std::string& location);
void guard_throttling_on(const std::string& location);

}  // namespace qit
