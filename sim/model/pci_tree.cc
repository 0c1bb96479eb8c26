/*
 * Lays out a folder tree in the shape of the kernel's PCI sysfs and keeps its link and error files
 * current. write_pci_tree makes the folders, then the links in `devices`, then the files, which
 * are written through those links and so need them in place. write_link_files later goes over the
 * same files with new figures. Both paths end in replace_file, which decides for each file whether
 * there is anything to write.
 */
#include "sim/model/pci_tree.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "sim/model/file_io.h"

namespace quarvelsim {
namespace fs = std::filesystem;
namespace {

std::string domain_of(const std::string& location) {
  return location.substr(0, location.find(':'));
}

// Reads the two hex digits after the first colon: "0000:3b:00.0" gives 59. Text that is not hex
// makes stoul throw.
unsigned bus_of(const std::string& location) {
  const auto colon = location.find(':');
  return static_cast<unsigned>(std::stoul(location.substr(colon + 1, 2), nullptr, 16));
}

// The path is relative to the PCI folder, so it serves both for making folders and as a link
// target. For "0000:01:00.0" it is hierarchy/pci0000:00/0000:00:01.0/0000:01:00.0, and without a
// port the middle folder is left out.
fs::path hierarchy_of(const PlatformDescription& platform, const std::string& location) {
  fs::path path = fs::path("hierarchy") / ("pci" + domain_of(location) + ":00");
  if (auto port = port_location(platform, location)) path /= *port;
  return path / location;
}

// Whether files that are not there are made: only when the tree is laid out. Afterwards a file
// that was removed stays away, as on a kernel that does not publish it.
enum class Missing { create, skip };

void replace_file(const fs::path& path, const std::string& text, Missing missing) {
  const auto current = read_whole_file(path);
  // A file that could not be read compares unequal to any text, so it goes on to the next test. An
  // unchanged file is not touched.
  if (current == text) return;
  if (!current && missing == Missing::skip) return;
  // The new text is prepared in the same folder, since a rename replaces a file in one step only
  // within a file system. The process id keeps two processes from sharing a partial file.
  const fs::path aside = path.parent_path() / ("." + path.filename().string() + "." +
                                               std::to_string(::getpid()) + ".partial");
  {
    std::ofstream file(aside, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so a full disk shows up in the check below, before the old file
    // is replaced.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + aside.string());
  }
  std::error_code error;
  fs::rename(aside, path, error);
  if (error) {
    // Takes the partial file away again, so a failed rename leaves the old file alone in its
    // place.
    fs::remove(aside, error);
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string count(std::uint64_t value) {
  return std::to_string(value);
}

// The AER statistics in the kernel's format: a line per error kind, the total last.
std::string correctable_text(std::uint64_t total) {
  return "RxErr " + count(total) +
         "\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\nNonFatalErr 0\nCorrIntErr 0\n"
         "HeaderOF 0\nTOTAL_ERR_COR " +
         count(total) + "\n";
}

// Non-fatal errors are counted as completion timeouts, fatal ones as data link protocol errors.
std::string uncorrectable_text(std::uint64_t nonfatal, std::uint64_t fatal, bool is_fatal) {
  // Both files have the same lines, and is_fatal picks the count that appears. With one non-fatal
  // error, the non-fatal file shows 1 under CmpltTO and in its total, while the fatal file shows 0
  // throughout.
  const std::uint64_t total = is_fatal ? fatal : nonfatal;
  return "Undefined 0\nDLP " + count(is_fatal ? fatal : 0) + "\nSDES 0\nTLP 0\nFCP 0\nCmpltTO " +
         count(is_fatal ? 0 : nonfatal) +
         "\nCmpltAbrt 0\nUnxCmplt 0\nRxOF 0\nMalfTLP 0\nECRC 0\nUnsupReq 0\nACSViol 0\n"
         "UncorrIntErr 0\nBlockedTLP 0\nAtomicOpBlocked 0\nTLPBlockedErr 0\n"
         "PoisonTLPBlocked 0\n" +
         std::string(is_fatal ? "TOTAL_ERR_FATAL " : "TOTAL_ERR_NONFATAL ") + count(total) + "\n";
}

// Speed and width come apart from `link` because a retrained link can differ from the described
// one, while the maximum stays as described.
void write_function(const fs::path& dir, const LinkDescription& link, const std::string& speed,
                    unsigned width, std::uint64_t correctable, std::uint64_t nonfatal,
                    std::uint64_t fatal, Missing missing) {
  replace_file(dir / "max_link_speed", link.max_speed + "\n", missing);
  replace_file(dir / "max_link_width", std::to_string(link.max_width) + "\n", missing);
  replace_file(dir / "current_link_speed", speed + "\n", missing);
  replace_file(dir / "current_link_width", std::to_string(width) + "\n", missing);
  replace_file(dir / "aer_dev_correctable", correctable_text(correctable), missing);
  replace_file(dir / "aer_dev_nonfatal", uncorrectable_text(nonfatal, fatal, false), missing);
  replace_file(dir / "aer_dev_fatal", uncorrectable_text(nonfatal, fatal, true), missing);
}

void write_files(const fs::path& pci_dir, const DeviceDescription& device,
                 const std::optional<std::string>& port, bool with_port, const LinkFigures& figures,
                 Missing missing) {
  const fs::path dir = pci_dir / "devices" / device.location;
  write_function(dir, device.link, figures.speed, figures.width, figures.correctable,
                 figures.nonfatal, figures.fatal, missing);
  // A module that shares its bus with an earlier one stops here, so the port's files have a single
  // writer.
  if (!port || !with_port) return;
  // The port is the module's link partner: it trains with it, and as a root port it also
  // totals the errors its hierarchy reported to it.
  const fs::path port_dir = pci_dir / "devices" / *port;
  write_function(port_dir, device.link, figures.speed, figures.width, figures.port_correctable, 0,
                 0, missing);
  // With 5 correctable errors at the module and 2 at the port, the root port reports 7.
  replace_file(port_dir / "aer_rootport_total_err_cor",
               count(figures.correctable + figures.port_correctable) + "\n", missing);
  replace_file(port_dir / "aer_rootport_total_err_nonfatal", count(figures.nonfatal) + "\n",
               missing);
  replace_file(port_dir / "aer_rootport_total_err_fatal", count(figures.fatal) + "\n", missing);
}

}  // namespace

// Spreads the bus number over device and function: the low five bits are the device, the next
// three the function. Bus 0x3b becomes device 1b, function 1, so each bus from 1 to ff has a port
// of its own.
std::optional<std::string> port_location(const PlatformDescription& platform,
                                         const std::string& location) {
  const unsigned bus = bus_of(location);
  if (bus == 0) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%s:00:%02x.%u", domain_of(location).c_str(), bus & 0x1f,
                (bus >> 5) & 7);
  if (platform.find(text)) return std::nullopt;
  return std::string(text);
}

// The first module listed on the bus decides the answer: it gets true, and those after it get
// false. A bus without modules gives false.
bool owns_port(const PlatformDescription& platform, const std::string& location) {
  for (const auto& device : platform.devices) {
    if (domain_of(device.location) == domain_of(location) &&
        bus_of(device.location) == bus_of(location))
      return device.location == location;
  }
  return false;
}

// Meant for a fresh folder: create_symlink throws when a link is already there, so a second run
// over the same tree fails.
void write_pci_tree(const fs::path& pci_dir, const PlatformDescription& platform) {
  const fs::path devices = pci_dir / "devices";
  fs::create_directories(devices);
  for (const auto& device : platform.devices) {
    const fs::path relative = hierarchy_of(platform, device.location);
    fs::create_directories(pci_dir / relative);
    // The target is read from inside `devices`, hence the leading "..". No absolute path is
    // stored, so the tree can be moved as a whole.
    fs::create_symlink(".." / relative, devices / device.location);
    const auto port = port_location(platform, device.location);
    const bool with_port = port && owns_port(platform, device.location);
    // Made for the owner only, since a second module on the bus would try to create the same link
    // again.
    if (with_port) fs::create_symlink(".." / relative.parent_path(), devices / *port);
    LinkFigures healthy;
    healthy.speed = device.link.speed;
    healthy.width = device.link.width;
    write_files(pci_dir, device, port, with_port, healthy, Missing::create);
  }
}

void write_link_files(const fs::path& pci_dir, const DeviceDescription& device,
                      const std::optional<std::string>& port, bool with_port,
                      const LinkFigures& figures) {
  write_files(pci_dir, device, port, with_port, figures, Missing::skip);
}

}  // namespace quarvelsim
