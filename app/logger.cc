/*
 * Builds the single spdlog logger the program writes through and opens the file behind it. One
 * setup pairs the console with a freshly emptied file; the other replaces whatever is registered
 * with a logger that only appends to that file. Both open the file before registering, so a
 * refused file leaves no new logger behind. The logger lives in spdlog's registry, so looking it
 * up succeeds only after one of the setups has.
 */
#include "app/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/base_sink.h>

#include "app/console_block.h"

namespace qit {
namespace {

// A relative path: the file is created, and later reopened, in the working folder of that moment.
const std::string LOG_FILE = "." + LOGGER_NAME + ".log";

// The log file's sink: every line is written to the file at once.
class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(const std::string& path, bool append) : fd_(open_log_file(path, append)) {}
  ~LogFileSink() override { ::close(fd_); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 protected:
  // base_sink holds its mutex during this call, so lines from several threads do not mix even when
  // one takes several writes. If 80 of 120 bytes are written, the loop goes on with the remaining
  // 40.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // a full disk costs log lines, never the run
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // Nothing to do: no bytes are held back between calls.
  void flush_() override {}

 private:
  int fd_;
};

std::shared_ptr<spdlog::sinks::sink> file_sink(bool append) {
  auto file = std::make_shared<LogFileSink>(LOG_FILE, append);
  file->set_pattern("[%P:%t] %+");
  file->set_level(spdlog::level::trace);
  return file;
}

void register_logger(spdlog::sinks_init_list sinks) {
  auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, sinks);
  // The logger's level is checked before those of its sinks; at spdlog's default of info, trace
  // lines would never reach the file.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
}

}  // namespace

int open_log_file(const std::string& path, bool append) {
  // Not blocking, so that a FIFO in its place is refused instead of waiting for a reader.
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0644);
  if (fd < 0) {
    if (errno == ELOOP) throw std::runtime_error("it is a symbolic link, which is not followed");
    throw std::runtime_error(std::strerror(errno));
  }
  struct stat status {};
  // Checked on the open descriptor, not the path, so the file examined is the one written to.
  // Emptying waits until after this check, which is why O_TRUNC is not among the flags above.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw std::runtime_error("it is no regular file");
  }
  if ((!append && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(error));
  }
  return fd;
}

void create_logger() {
  // Writes above the tests' status block instead of tearing it.
  auto console = std::make_shared<ConsoleSink>();
  console->set_level(spdlog::level::info);
  console->set_pattern("%v");
  register_logger({console, file_sink(false)});
}

void reopen_logger_for_appending() {
  // Frees the name, which spdlog refuses to register twice. If opening the file then fails, no
  // logger is left.
  spdlog::drop_all();
  register_logger({file_sink(true)});
}

std::shared_ptr<spdlog::logger> get_logger() {
  auto logger = spdlog::get(LOGGER_NAME);
  if (!logger) {
    std::cerr << "can't get logger\n";
  }
  return logger;
}

}  // namespace qit
