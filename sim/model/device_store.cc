/*
 * Reads, changes and rewrites one module's state file under a file lock. update holds an exclusive
 * lock from its read until the link files are written, so no other update can slip in between and
 * be overwritten. read takes a shared lock and works on a copy. Both end a load whose process has
 * gone, but only update stores that.
 */
#include "sim/model/device_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/model/link_health.h"
#include "sim/model/pci_tree.h"
#include "sim/model/physics.h"
#include "sim/model/process.h"
#include "sim/model/session.h"

namespace quarvelsim {
namespace {

// An open, locked file; closing it releases the lock.
class LockedFile {
 public:
  // The file is opened without O_CREAT, so a missing state file is an error and not an empty
  // state. Writing needs the exclusive form, as the shared one opens read-only.
  LockedFile(const std::filesystem::path& path, bool exclusive)
      : path_(path), fd_(::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC)) {
    if (fd_ < 0) fail("cannot open");
    // flock waits until the lock is free; a signal can cut the wait short, which is retried.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) fail("cannot lock");
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Reads from offset 0 until pread returns 0, the end of the file.
  std::string read() {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read");
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

  // Continues after short writes and cuts the file last: when 850 bytes replace 900, the 50 old
  // bytes left at the end would spoil the JSON.
  void write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write");
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) fail("cannot truncate");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    // Taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the descriptor again. When the constructor throws, no
    // destructor runs, which is why the close happens here.
    fd_ = -1;
    throw std::runtime_error(std::string(what) + " device state " + path_.string() + ": " + reason);
  }

  std::filesystem::path path_;
  int fd_;
};

}  // namespace

DeviceStore::DeviceStore(const Session& session, const DeviceDescription& device)
    : path_(session.state_path(device.location)),
      pci_dir_(session.dir() / "pci"),
      port_(port_location(session.platform(), device.location)),
      owns_port_(owns_port(session.platform(), device.location)),
      device_(device),
      clock_(session.clock()) {}

DeviceState DeviceStore::update(const std::function<void(DeviceState&, double)>& change) const {
  LockedFile file(path_, true);
  DeviceState state = device_state_from_json(file.read());
  const double now = clock_.now();  // read under the lock, so updates never go back in time
  // A tool that was killed could not take its network off the module.
  if (state.load && !process_is_running(state.load->pid, state.load->pid_start))
    end_load(state, now);
  // The physics catches up before the change, so a load that `change` puts on does not heat the
  // time already past. If `change` throws, nothing has been written.
  advance(state, device_, now);
  if (change) change(state, now);
  file.write(to_json(state));
  // Still under the lock, so that the processes of a session write the files in turn.
  if (device_.faults.touch_link())
    write_link_files(pci_dir_, device_, port_, owns_port_, link_figures(device_, state, now));
  return state;
}

DeviceState DeviceStore::read() const {
  LockedFile file(path_, false);
  DeviceState state = device_state_from_json(file.read());
  if (state.load && !process_is_running(state.load->pid, state.load->pid_start))
    end_load(state, clock_.now());
  return state;
}

}  // namespace quarvelsim
