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
/// program made by fork. It is no child of the program (the program waits for its tools), it
/// runs in a session of its own with the terminal's and the usual ending signals ignored, and
/// it holds none of the program's descriptors: it outlives a kill of the program's whole
/// process group, and only a kill of its control group ends it with the program. As process 1
/// of a PID namespace the program cannot be outlived at all: the kernel ends every process of
/// the namespace with it. Without a guard (it could not be started), the notes below do
/// nothing.
void start_throttling_guard();

/// Tells the guard that the module with PCIe location `location` is about to have its
/// throttling switched off. Returns false when the guard has ended (it says so once, in the log
/// and on the console): the switch must then not happen.
bool guard_throttling_off(const std::string& location);
/// Tells the guard that the module's throttling is on again (after the switch).
void guard_throttling_on(const std::string& location);

}  // namespace qit
