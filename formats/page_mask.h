// Which bytes of a 256-byte page received data, one bit each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <uf2kit/pages.h>

namespace uf2kit {

inline bool is_written(const PageMask& mask, std::size_t byte) {
  return (mask[byte / 64] >> (byte % 64) & 1) != 0;
}

// Marks `count` bytes from `first` on as written.
inline void mark_written(PageMask& mask, std::size_t first, std::size_t count) {
  for (std::size_t word = first / 64; count > 0; ++word) {
    const std::size_t bit = first % 64;
    const std::size_t bits = std::min(count, 64 - bit);
    const std::uint64_t ones = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    mask[word] |= ones << bit;
    first += bits;
    count -= bits;
  }
}

inline bool is_full(const PageMask& mask) {
  return std::all_of(mask.begin(), mask.end(), [](std::uint64_t word) { return word == ~0ull; });
}

// Sets the bytes of a page that no data reached to `gap_fill`.
inline void fill_unwritten(std::uint8_t* bytes, const PageMask& mask, std::uint8_t gap_fill) {
  if (is_full(mask)) return;
  for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i)
    if (!is_written(mask, i)) bytes[i] = gap_fill;
}

}  // namespace uf2kit
