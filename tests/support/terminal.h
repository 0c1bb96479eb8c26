#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Running a program in a pseudo-terminal and reading its output as a screen shows it.
namespace qit::testing {

/// What a program run in a pseudo-terminal left: its exit status (128 + signal when killed)
/// and every byte it wrote on the terminal.
struct TerminalOutcome {
  int status = -1;
  std::string bytes;
};

/// Runs `args` (args[0] looked up on PATH) in `dir` on a new pseudo-terminal of `columns` x
/// `rows`, as its standard input, output and error, and waits for it. Ends the program's
/// process group and raises std::runtime_error when it outlives `limit`, or when it cannot be
/// started.
TerminalOutcome run_in_terminal(const std::vector<std::string>& args,
                                const std::filesystem::path& dir, unsigned columns, unsigned rows,
                                std::chrono::seconds limit);

/// A terminal screen with autowrap that understands the bytes the tool may write: printable
/// UTF-8, carriage return, line feed, and the sequences ESC [ n F (cursor up n rows, to their
/// start, never above the visible screen) and ESC [ K (erase to the end of the row). Rows that
/// scroll off the top are kept.
class TerminalScreen {
 public:
  TerminalScreen(unsigned columns, unsigned rows) : columns_(columns), rows_(rows) {}

  void feed(const std::string& bytes);
  /// Every row, scrolled off or visible, without trailing blanks.
  std::vector<std::string> history() const;
  /// The escape sequences and control characters met that this screen does not understand.
  const std::vector<std::string>& unknown() const { return unknown_; }

 private:
  void put(const std::string& character);
  void line_feed();
  void control_sequence(const std::string& parameters, char final_byte);

  unsigned columns_;
  unsigned rows_;
  std::vector<std::vector<std::string>> cells_{std::vector<std::string>{}};
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool wrap_pending_ = false;
  std::vector<std::string> unknown_;
  // A sequence or character cut by the end of one feed.
  std::string partial_;
};

}  // namespace qit::testing
