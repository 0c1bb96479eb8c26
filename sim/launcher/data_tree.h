#pragma once

#include <filesystem>

namespace quarvelsim {

/// Makes this process, and every process it starts from now on, see `tree` in place of the
/// folder `installed` (a private mount namespace with a bind mount); other processes of the host
/// keep seeing the installed folder. Raises std::runtime_error saying why when it cannot.
void use_data_tree(const std::filesystem::path& tree, const std::filesystem::path& installed);

}  // namespace quarvelsim
