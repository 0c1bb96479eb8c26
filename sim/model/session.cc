/*
 * Creates, reopens and locates session folders on disk. Creation lays out the platform
 * description, a settled idle state per device, the PCI tree and the bin folder, and writes the
 * clock at the end. Opening rebuilds the object from the clock and the description and leaves the
 * device states on disk. Other processes can find the folder through an environment variable or
 * through the marker file beside the tool on a search path.
 */
#include "sim/model/session.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sim/model/device_state.h"
#include "sim/model/file_io.h"
#include "sim/model/pci_tree.h"
#include "sim/model/physics.h"

namespace quarvelsim {
namespace fs = std::filesystem;
namespace {

constexpr char PLATFORM_FILE[] = "platform.json";

// Replaces any existing content. Closing before the check flushes the buffer, so a write that
// fails only at that point, as on a full disk, still raises.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return *text;
}

}  // namespace

// A failure partway raises and leaves the folder as it is, without a clock. A retry in that folder
// is refused once it holds anything.
Session Session::create(const fs::path& dir, const PlatformDescription& platform,
                        const fs::path& tool) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    throw std::runtime_error("cannot create session folder " + dir.string() + ": " +
                             error.message());
  if (!fs::is_empty(dir))
    throw std::runtime_error("session folder " + dir.string() + " is not empty");
  // Resolving needs an existing folder, hence after its creation. The absolute path keeps the
  // session valid for processes with another working directory.
  const fs::path absolute = fs::canonical(dir);

  // The clock starts before the device states are written, because each idle state is stamped with
  // its current virtual time.
  Session session(absolute, platform, VirtualClock::starting_now(platform.time_scale));
  write_file(absolute / PLATFORM_FILE, to_json(platform));
  fs::create_directories(absolute / "devices");
  for (const auto& device : platform.devices) {
    write_file(session.state_path(device.location),
               to_json(idle_state(device, session.clock_.now())));
  }
  write_pci_tree(absolute / "pci", platform);
  fs::create_directories(session.bin_dir());
  // A relative link target would be resolved from bin/ and not from the caller's working
  // directory, so the tool's path is made absolute first.
  fs::create_symlink(fs::absolute(tool), session.bin_dir() / TOOL_NAME, error);
  if (error)
    throw std::runtime_error("cannot link " + tool.string() +
                             " into the session: " + error.message());
  write_file(session.bin_dir() / SESSION_MARKER, absolute.string() + "\n");
  // Written last: a session is complete once it has a clock.
  const nlohmann::json clock = {{"wall_start", session.clock_.wall_start},
                                {"mono_start", session.clock_.mono_start},
                                {"time_scale", session.clock_.time_scale}};
  write_file(absolute / SESSION_CLOCK_FILE, clock.dump() + "\n");
  return session;
}

Session Session::open(const fs::path& dir) {
  // Read before the description, so a folder that is no session is reported as such and not as a
  // missing platform file.
  VirtualClock clock = read_session_clock(dir);
  return Session(dir, parse_description(read_file(dir / PLATFORM_FILE)), clock);
}

// For example, location 0000:01:00.0 gives devices/0000:01:00.0.json.
fs::path Session::state_path(const std::string& location) const {
  return dir_ / "devices" / (location + ".json");
}

// Malformed JSON, a missing key and a value of the wrong type all end up as the same
// std::runtime_error, so callers need not know the JSON library.
VirtualClock read_session_clock(const fs::path& dir) {
  auto text = read_whole_file(dir / SESSION_CLOCK_FILE);
  if (!text) throw std::runtime_error("no simulated platform session in " + dir.string());
  try {
    const auto clock = nlohmann::json::parse(*text);
    return VirtualClock{clock.at("wall_start").get<double>(), clock.at("mono_start").get<double>(),
                        clock.at("time_scale").get<double>()};
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("corrupt session clock in " + dir.string() + ": " + e.what());
  }
}

std::optional<fs::path> session_dir_from_environment() {
  const char* value = std::getenv(SESSION_ENV);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// Entries are tried in order and the first with a marker wins, as in a PATH lookup. Only the
// marker's existence counts; its content is not read.
std::optional<fs::path> session_dir_from_search_path(const std::string& search_path) {
  std::istringstream entries(search_path);
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    if (entry.empty()) continue;
    std::error_code error;
    // With an error code, an entry that cannot be examined counts as having no marker and the
    // search goes on.
    if (fs::exists(fs::path(entry) / SESSION_MARKER, error)) {
      // The session is the parent of the matching entry: /tmp/s/bin gives /tmp/s.
      return fs::weakly_canonical(fs::path(entry) / "..", error);
    }
  }
  return std::nullopt;
}

}  // namespace quarvelsim
