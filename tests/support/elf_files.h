// 32-bit little-endian ELF executables made of program headers alone, for
// inputs whose shape matters more than their contents: many segments that
// overlap, or segments far apart.
#pragma once

#include <cstdint>
#include <vector>

#include <uf2kit/bytes.h>

namespace uf2kit::test {

struct LoadSegment {
  std::uint32_t offset;  // in the file
  std::uint32_t paddr;   // the load address
  std::uint32_t filesz;
};

// The file header, then one PT_LOAD program header per segment, then zero
// bytes up to `size` (or to the end of the table, if that is further).
Bytes elf_of(const std::vector<LoadSegment>& segments, std::size_t size);

// `count` segments that each load the whole file at `address`: every byte of
// the image is written `count` times.
Bytes elf_overlapping(std::size_t count, std::uint32_t address);

// `count` segments of `segment_size` bytes, each its own stretch of the file,
// loaded `stride` bytes apart from address 0.
Bytes elf_far_apart(std::size_t count, std::uint32_t segment_size, std::uint32_t stride);

}  // namespace uf2kit::test
