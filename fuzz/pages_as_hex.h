// What the ELF and S-record fuzzers share: pages written back as Intel HEX,
// to check that every accepted input's pages round-trip through the HEX path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <uf2kit/hex.h>
#include <uf2kit/pages.h>

namespace uf2kit::fuzzing {

inline void check(bool holds) {
  if (!holds) std::abort();
}

inline std::string hex_byte(std::uint8_t value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return {digits[value >> 4], digits[value & 0xF]};
}

// The pages below 4 GiB as Intel HEX, in page order: an extended linear
// address record, then 16 data records of 16 bytes each with their checksums.
inline std::string hex_of_pages(const PageImage& image) {
  std::string text;
  for (const Block& page : image.pages()) {
    if (page.addr > 0xFFFFFFFFu) continue;
    const auto upper = static_cast<std::uint16_t>(page.addr >> 16);
    text += ":02000004" + hex_byte(static_cast<std::uint8_t>(upper >> 8)) +
            hex_byte(static_cast<std::uint8_t>(upper)) + "00\n";
    for (std::size_t at = 0; at < page.bytes.size(); at += 16) {
      const auto low = static_cast<std::uint16_t>(page.addr + at);
      text += ":10" + hex_byte(static_cast<std::uint8_t>(low >> 8)) +
              hex_byte(static_cast<std::uint8_t>(low)) + "00";
      for (std::size_t i = 0; i < 16; ++i) text += hex_byte(page.bytes[at + i]);
      text += "00\n";  // the checksum is not read
    }
  }
  return text + ":00000001FF\n";
}

// Reads the pages of `image` below 4 GiB back through read_hex and requires
// the same pages, in the same order, with the same bytes.
inline void check_hex_round_trip(const PageImage& image) {
  const PageImage back = read_hex(hex_of_pages(image));
  std::size_t n = 0;
  for (const Block& page : image.pages()) {
    if (page.addr > 0xFFFFFFFFu) continue;
    check(n < back.pages().size());
    check(back.pages()[n].addr == page.addr && back.pages()[n].bytes == page.bytes);
    ++n;
  }
  check(n == back.pages().size());
}

// Pages strictly ascending, each on a 256-byte boundary.
inline bool ascending(const PageImage& image) {
  for (std::size_t i = 0; i < image.pages().size(); ++i) {
    if (image.pages()[i].addr % UF2_PAGE_SIZE != 0) return false;
    if (i > 0 && image.pages()[i - 1].addr >= image.pages()[i].addr) return false;
  }
  return true;
}

}  // namespace uf2kit::fuzzing
