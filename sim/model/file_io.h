#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarvelsim {

/// The whole content of a file, or nullopt when it cannot be read. The descriptor is
/// close-on-exec: runtime threads read files while other threads start the inference tool.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quarvelsim
