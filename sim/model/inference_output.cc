#include "sim/model/inference_output.h"

namespace quarvelsim {
namespace {

// The standard 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

// Passing the last result back in continues the hash, so the frames count as one run of bytes.
std::uint64_t fnv1a(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * FNV_PRIME;
  return hash;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<std::uint8_t> compute_output_frame(const std::string& network,
                                               const std::vector<std::vector<std::uint8_t>>& inputs,
                                               std::size_t output_size) {
  std::uint64_t state =
      fnv1a(FNV_OFFSET, reinterpret_cast<const std::uint8_t*>(network.data()), network.size());
  for (const auto& frame : inputs) state = fnv1a(state, frame.data(), frame.size());
  std::vector<std::uint8_t> output(output_size);
  for (std::size_t i = 0; i < output_size; i += 8) {
    std::uint64_t word = splitmix64(state);
    // Each word yields eight bytes, lowest first; a size of 10 takes two from the second word.
    for (std::size_t b = 0; b < 8 && i + b < output_size; ++b, word >>= 8) {
      output[i + b] = static_cast<std::uint8_t>(word);
    }
  }
  return output;
}

}  // namespace quarvelsim
