#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sim/model/device_state.h"

namespace quarvelsim::testing {

/// A private simulated platform for the current test process. While it lives,
/// QUARVELSIM_SESSION names it (so the runtime library, the clock and the PCI tree seams use it)
/// and its bin/ folder, with the inference tool, comes first on PATH. The destructor restores
/// both variables and removes the session.
class ScopedSession {
 public:
  /// `platform_json`: a platform description (empty: the default host). `time_scale`: virtual
  /// seconds per real second (0: the description's). Raises std::runtime_error on a bad
  /// description.
  explicit ScopedSession(const std::string& platform_json = "", double time_scale = 0);
  ~ScopedSession();
  ScopedSession(const ScopedSession&) = delete;
  ScopedSession& operator=(const ScopedSession&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  /// The module's state brought up to now. Raises std::invalid_argument for an unknown location.
  DeviceState state(const std::string& location) const;
  bool throttling(const std::string& location) const { return state(location).throttling; }
  bool loaded(const std::string& location) const { return state(location).load.has_value(); }
  /// The network file name the module runs, empty when it is idle.
  std::string loaded_network(const std::string& location) const;
  /// The die temperature without sensor noise.
  double temperature(const std::string& location) const { return state(location).temperature_c; }
  /// The power the module draws, without measurement noise.
  double power(const std::string& location) const;

  /// Virtual seconds since the epoch, and since the session began.
  double now() const;
  double elapsed() const;
  /// Sleeps `seconds` of virtual time.
  void sleep_for(double seconds) const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_session_;
  std::optional<std::string> saved_path_;
};

}  // namespace quarvelsim::testing
