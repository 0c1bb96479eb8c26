#include "sim/launcher/data_tree.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarvelsim {

namespace fs = std::filesystem;

void use_data_tree(const fs::path& tree, const fs::path& installed) {
  const std::string what =
      "cannot use the data tree " + tree.string() + " in place of " + installed.string() + ": ";
  std::error_code error;
  if (!fs::is_directory(tree, error)) throw std::runtime_error(what + "it is not a folder");
  if (!fs::is_directory(installed, error))
    throw std::runtime_error(what + "the installed data tree is missing");
  const fs::path source = fs::canonical(tree, error);
  if (error) throw std::runtime_error(what + error.message());
  auto fail = [&what](const char* step) {
    throw std::runtime_error(what + step + ": " + std::strerror(errno));
  };
  // A namespace of our own, whose mounts never propagate back to the host's: parallel tests on
  // the shared installed tree see nothing of this one.
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
  if (::mount(source.c_str(), installed.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    fail("bind mount");
}

}  // namespace quarvelsim
