#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sim/model/description.h"
#include "sim/model/virtual_clock.h"

namespace quarvelsim {

/// The environment variable that names the session to the runtime library and the tool's seams.
inline constexpr char SESSION_ENV[] = "QUARVELSIM_SESSION";
/// The file in a session's bin/ folder by which the inference tool finds its session from PATH.
inline constexpr char SESSION_MARKER[] = ".quarvelsim_session";
/// The inference tool's name in a session's bin/ folder.
inline constexpr char TOOL_NAME[] = "quarvelrtcli";
/// The session file holding the virtual clock; a folder is a session once it has one.
inline constexpr char SESSION_CLOCK_FILE[] = "clock.json";

/// One private simulated platform: a folder holding the platform description, the virtual
/// clock, one state file per module, the PCI tree and the bin/ folder with the inference tool.
class Session {
 public:
  /// Builds a session in `dir`, which is created when missing and must otherwise be empty;
  /// `tool` is linked into bin/. Raises std::runtime_error.
  static Session create(const std::filesystem::path& dir, const PlatformDescription& platform,
                        const std::filesystem::path& tool);
  /// Opens the session in `dir`. Raises std::runtime_error when `dir` holds none.
  static Session open(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  const PlatformDescription& platform() const { return platform_; }
  const VirtualClock& clock() const { return clock_; }

  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  std::filesystem::path pci_devices_dir() const { return dir_ / "pci" / "devices"; }
  std::filesystem::path state_path(const std::string& location) const;

 private:
  Session(std::filesystem::path dir, PlatformDescription platform, VirtualClock clock)
      : dir_(std::move(dir)), platform_(std::move(platform)), clock_(clock) {}

  std::filesystem::path dir_;
  PlatformDescription platform_;
  VirtualClock clock_;
};

/// The session folder QUARVELSIM_SESSION names, or nullopt when it is unset or empty.
std::optional<std::filesystem::path> session_dir_from_environment();

/// The session whose bin/ folder comes first on the colon-separated `search_path`.
std::optional<std::filesystem::path> session_dir_from_search_path(const std::string& search_path);

/// The session clock stored in `dir`. Raises std::runtime_error when there is none.
VirtualClock read_session_clock(const std::filesystem::path& dir);

}  // namespace quarvelsim
