#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/model/network_file.h"

namespace quarvelsim {

/// One simulated network of the installed data: its test folder, file name and content.
struct CatalogEntry {
  std::string folder;
  std::string file;
  NetworkFile network;
};

/// The architectures that get a folder of their own under each test folder.
inline const std::vector<std::string> DATA_ARCHITECTURES = {"QV100", "QV100L"};

/// Every network the tests run in the folder of architecture `arch`, with figures chosen so that
/// a healthy module of that architecture reproduces the reference frame rates of its links, and
/// the default host the thermal and over-current behaviour.
std::vector<CatalogEntry> network_catalog(const std::string& arch);

/// The input frame of the inference difference test (input.bin).
std::vector<std::uint8_t> inference_input();

/// Writes the data tree: <root>/<folder>/<architecture>/<file>, with input.bin and
/// reference_output.bin beside the inference difference network. Raises std::runtime_error.
void write_data_tree(const std::filesystem::path& root);

}  // namespace quarvelsim
