/*
 * Creates a session in a fresh temporary folder and points this process's environment at it until
 * the destructor puts the old values back. The query methods keep nothing in memory: each one
 * opens the session or its clock from the folder again, so it sees what other processes have
 * changed there.
 */
#include "sim/testing/scoped_session.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sim/model/device_store.h"
#include "sim/model/physics.h"
#include "sim/model/session.h"

namespace quarvelsim::testing {
namespace fs = std::filesystem;
namespace {

// Keeps an unset variable apart from an empty one, so that restore_env() can unset it again.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

fs::path make_temp_dir() {
  // mkdtemp replaces the X characters in place, so after the call `pattern` holds the real folder
  // name.
  std::string pattern = (fs::temp_directory_path() / "quarvelsim-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary session folder");
  return pattern;
}

}  // namespace

ScopedSession::ScopedSession(const std::string& platform_json, double time_scale) {
  // Parsed before the folder exists, so a bad description leaves nothing behind.
  PlatformDescription platform = parse_description(platform_json);
  if (time_scale > 0) platform.time_scale = time_scale;
  dir_ = make_temp_dir();
  try {
    Session::create(dir_, platform, QUARVELSIM_TOOL_PATH);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the folder is removed here. The
    // environment is still untouched at this point.
    fs::remove_all(dir_);
    throw;
  }
  saved_session_ = get_env(SESSION_ENV);
  saved_path_ = get_env("PATH");
  ::setenv(SESSION_ENV, dir_.c_str(), 1);
  // With PATH "/usr/bin" this gives "<dir>/bin:/usr/bin". An unset PATH adds no colon, as an empty
  // entry would mean the current folder.
  const std::string path = (dir_ / "bin").string() + (saved_path_ ? ":" + *saved_path_ : "");
  ::setenv("PATH", path.c_str(), 1);
}

ScopedSession::~ScopedSession() {
  restore_env(SESSION_ENV, saved_session_);
  restore_env("PATH", saved_path_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

DeviceState ScopedSession::state(const std::string& location) const {
  // `device` points into this session's platform, so the session must outlive its use.
  const Session session = Session::open(dir_);
  const DeviceDescription* device = session.platform().find(location);
  if (device == nullptr)
    throw std::invalid_argument("no module at " + location + " in the session");
  return DeviceStore(session, *device).update();
}

std::string ScopedSession::loaded_network(const std::string& location) const {
  const DeviceState s = state(location);
  return s.load ? s.load->network : std::string();
}

double ScopedSession::power(const std::string& location) const {
  const Session session = Session::open(dir_);
  const DeviceDescription* device = session.platform().find(location);
  if (device == nullptr)
    throw std::invalid_argument("no module at " + location + " in the session");
  // Brings the state up to the current virtual time first, then computes the power from it.
  return power_w(*device, DeviceStore(session, *device).update());
}

double ScopedSession::now() const {
  return read_session_clock(dir_).now();
}

double ScopedSession::elapsed() const {
  return read_session_clock(dir_).elapsed();
}

void ScopedSession::sleep_for(double seconds) const {
  read_session_clock(dir_).sleep_for(seconds);
}

}  // namespace quarvelsim::testing
