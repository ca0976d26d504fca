// Writes to standard output a 32-bit ELF file of COUNT segments of SIZE bytes
// each, loaded STRIDE bytes apart from address 0: an image spread thinly over
// the address space, the same on every machine.
#include <cstdio>
#include <cstdlib>

#include "tests/support/elf_files.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: uf2kit_bench_elf COUNT SIZE STRIDE\n");
    return 2;
  }
  const auto count = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 0));
  const auto size = static_cast<std::uint32_t>(std::strtoull(argv[2], nullptr, 0));
  const auto stride = static_cast<std::uint32_t>(std::strtoull(argv[3], nullptr, 0));
  const uf2kit::Bytes elf = uf2kit::test::elf_far_apart(count, size, stride);
  if (std::fwrite(elf.data(), 1, elf.size(), stdout) != elf.size()) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
