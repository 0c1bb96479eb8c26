// Writes the simulated networks and data files of the tests into the folder given.

#include <exception>
#include <iostream>

#include "sim/generator/network_catalog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quarvelsim_datagen OUTPUT_DIR\n";
    return 2;
  }
  try {
    quarvelsim::write_data_tree(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "quarvelsim_datagen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
