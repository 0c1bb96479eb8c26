// The tool's clock on the simulated platform: the session's virtual time when the process runs
// in a session, the system clock otherwise. Decided on every call, so that a test can enter
// and leave sessions.

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "app/clock.h"
#include "sim/model/session.h"
#include "sim/model/virtual_clock.h"

namespace qit {
namespace {

class PlatformClock : public Clock {
 public:
  double now() override {
    if (auto clock = session_clock()) return clock->now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void sleep_for(double seconds) override {
    if (seconds <= 0) return;
    if (auto clock = session_clock()) return clock->sleep_for(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

 private:
  // The clock of the session QUARVELSIM_SESSION names, read again only when the session changes.
  std::optional<quarvelsim::VirtualClock> session_clock() {
    auto dir = quarvelsim::session_dir_from_environment();
    if (!dir) return std::nullopt;
    struct stat file {};
    if (::stat((*dir / quarvelsim::SESSION_CLOCK_FILE).c_str(), &file) != 0)
      return std::nullopt;  // no session there
    std::lock_guard lock(mutex_);
    if (!cached_ || cached_dir_ != *dir || cached_inode_ != file.st_ino) {
      try {
        cached_ = quarvelsim::read_session_clock(*dir);
        cached_dir_ = *dir;
        cached_inode_ = file.st_ino;
      } catch (const std::runtime_error&) {
        cached_.reset();
        return std::nullopt;
      }
    }
    return cached_;
  }

  std::mutex mutex_;
  std::filesystem::path cached_dir_;
  ino_t cached_inode_ = 0;
  std::optional<quarvelsim::VirtualClock> cached_;
};

}  // namespace

std::shared_ptr<Clock> make_platform_clock() {
  return std::make_shared<PlatformClock>();
}

}  // namespace qit
