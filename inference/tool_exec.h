#pragma once

#include <string>
#include <vector>

namespace qit {

/// The inference tool's program name, searched on PATH.
inline const std::string TOOL = "quarvelrtcli";

/// Everything a forked child needs to become the inference tool, made before forking: between
/// fork and exec the child only makes async-signal-safe calls (another thread may hold the
/// allocator's or the logger's lock). Not movable: argv and envp point into the plan's own
/// strings.
struct ChildPlan {
  /// `arguments` is the tool's whole argv (its name first); `log` becomes its standard output
  /// and error. PATH is read here, once.
  ChildPlan(std::vector<std::string> arguments, int log);
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;

  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string path_entry;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // the PATH search of exec, spelled out
  std::string refusal;                  // why the tool must not be started; empty when it may
  int log_fd;
};

/// The child's side of starting the tool: only async-signal-safe calls, no allocation, no
/// logging. Never returns: it becomes the tool, or writes why it could not to the log and ends
/// the child with status 1.
[[noreturn]] void exec_tool(const ChildPlan& plan);

}  // namespace qit
