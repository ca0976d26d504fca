// Writes SIZE pseudo-random bytes to standard output, the same bytes on every
// machine for the same SEED, so that benchmark inputs need not be committed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: uf2kit_bench_input SIZE SEED\n");
    return 2;
  }
  std::uint64_t remaining = std::strtoull(argv[1], nullptr, 0);
  std::uint64_t state =
      std::strtoull(argv[2], nullptr, 0) | 1;  // xorshift64 must not start at zero
  std::vector<unsigned char> chunk(1 << 16);
  while (remaining > 0) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (int k = 0; k < 8; ++k) chunk[i + k] = static_cast<unsigned char>(state >> (8 * k));
    }
    const std::size_t count =
        remaining < chunk.size() ? static_cast<std::size_t>(remaining) : chunk.size();
    if (std::fwrite(chunk.data(), 1, count, stdout) != count) return 1;
    remaining -= count;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
