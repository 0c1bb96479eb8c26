#pragma once

#include <string>
#include <string_view>

/// Replaces the file `path` whole with `content`: writes a temporary file in the same folder,
/// flushes it to the disk and renames it over `path`, so that a reader, or a host that crashes
/// meanwhile, finds either the previous complete file or the new one. An existing `path` that
/// the process may not write is refused. Raises std::runtime_error "Can't write <path>: <reason>";
/// `path` is then unchanged and no temporary file is left.
void write_file_atomically(const std::string& path, std::string_view content);

/// Removes the temporary file of every write still in progress, for a process that ends at
/// once: its writes never reach their rename.
void remove_unfinished_writes();

/// The whole content of `path`. Raises std::runtime_error "Can't open <path>".
std::string read_whole_file(const std::string& path);
