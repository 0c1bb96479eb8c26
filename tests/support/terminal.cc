/*
 * Runs a program on a pseudo-terminal and models what a terminal shows for a stream of bytes.
 * run_in_terminal forks the child, gathers its raw output until the terminal closes or the time
 * limit passes, then reaps it. TerminalScreen takes such bytes through feed, which splits them
 * into characters and control sequences and passes them to put, line_feed and control_sequence.
 * These share the cursor, the pending wrap and the rows of cells, where rows scrolled off the top
 * are kept as well.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qit::testing {
namespace fs = std::filesystem;

namespace {

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes the length from the lead byte alone: 0xE2 announces 3 bytes. A stray continuation byte
// (0x80 to 0xBF) counts as a character of its own.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// A folder that can't be entered or a program that can't be executed shows up as status 126 or
// 127, not as an exception, because the failure happens in the child.
TerminalOutcome run_in_terminal(const std::vector<std::string>& args, const fs::path& dir,
                                unsigned columns, unsigned rows, std::chrono::seconds limit) {
  if (args.empty()) throw std::runtime_error("run_in_terminal: no program given");
  // Everything the child needs is made before the fork: after it, only exec and _exit.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string directory = dir.string();
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    // forkpty made the child a session and process group leader: the whole run can be
    // ended at once through its group.
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);

  TerminalOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    // Worked out anew in each round, so steady output can't stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{master, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      outcome.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once every holder of the terminal's other end has closed it
    }
  }
  // The group kill also reaches the child's own children; the second one covers a child that does
  // not lead its group yet.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  ::close(master);
  outcome.status = wait_for(pid);
  // Raised only after the terminal is closed and the child reaped, so a timeout leaves neither
  // behind.
  if (timed_out) {
    throw std::runtime_error("the program outlived its " + std::to_string(limit.count()) +
                             " s in the terminal");
  }
  return outcome;
}

void TerminalScreen::feed(const std::string& bytes) {
  // Input may be cut anywhere. After "ESC[2" the loop stops and the rest is kept in partial_; a
  // following "F" completes it to "ESC[2F". A split UTF-8 character is held back the same way.
  const std::string text = partial_ + bytes;
  partial_.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\033') {
      if (i + 1 >= text.size()) break;
      if (text[i + 1] != '[') {
        unknown_.push_back(text.substr(i, 2));
        i += 2;
        continue;
      }
      std::size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      if (end >= text.size()) break;
      control_sequence(text.substr(i + 2, end - i - 2), text[end]);
      i = end + 1;
    } else if (c == '\r') {
      column_ = 0;
      wrap_pending_ = false;
      ++i;
    } else if (c == '\n') {
      line_feed();
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      unknown_.push_back(std::string(1, static_cast<char>(c)));
      ++i;
    } else {
      const std::size_t length = utf8_length(c);
      if (i + length > text.size()) break;
      put(text.substr(i, length));
      i += length;
    }
  }
  partial_ = text.substr(i);
}

void TerminalScreen::put(const std::string& character) {
  // The wrap is delayed: with 80 columns the 80th character leaves the cursor on the last column,
  // and only the 81st opens a new row. A full line followed by a line break thus leaves no blank
  // row.
  if (wrap_pending_) {
    wrap_pending_ = false;
    column_ = 0;
    line_feed();
  }
  // Looked up after line_feed, which may add a row and so move the others in memory.
  auto& row = cells_[row_];
  if (row.size() <= column_) row.resize(column_ + 1, " ");
  row[column_] = character;
  if (column_ + 1 == columns_) {
    wrap_pending_ = true;
  } else {
    ++column_;
  }
}

// Keeps the column, as only '\r' returns it to 0. A row is added just when the cursor passes the
// last one; after a move up, existing rows are reused.
void TerminalScreen::line_feed() {
  wrap_pending_ = false;
  ++row_;
  if (row_ == cells_.size()) cells_.emplace_back();
}

void TerminalScreen::control_sequence(const std::string& parameters, char final_byte) {
  if (parameters.find_first_not_of("0123456789") != std::string::npos) {
    unknown_.push_back("ESC[" + parameters + final_byte);
    return;
  }
  const std::size_t count = parameters.empty() ? 1 : std::stoul(parameters);
  if (final_byte == 'F') {
    // The cursor can't climb above the visible part. With 30 rows held and rows_ 24, top is 6:
    // from row 29, 5 up gives 24, but from row 8 it stops at 6.
    const std::size_t top = cells_.size() > rows_ ? cells_.size() - rows_ : 0;
    row_ = row_ >= top + count ? row_ - count : top;
    column_ = 0;
    wrap_pending_ = false;
  } else if (final_byte == 'K' && (parameters.empty() || parameters == "0")) {
    auto& row = cells_[row_];
    if (row.size() > column_) row.resize(column_);
  } else {
    unknown_.push_back("ESC[" + parameters + final_byte);
  }
}

// Trailing blanks are cut from each row, while empty rows stay, so an index still matches its row.
std::vector<std::string> TerminalScreen::history() const {
  std::vector<std::string> rows;
  for (const auto& cells : cells_) {
    std::string row;
    for (const auto& cell : cells) row += cell;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

}  // namespace qit::testing
