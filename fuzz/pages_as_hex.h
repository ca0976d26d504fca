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

// One record: its byte count, address, type and data, with the checksum that
// makes its bytes add up to zero.
inline std::string hex_record(std::uint16_t address, std::uint8_t type, const std::uint8_t* data,
                              std::size_t size) {
  std::string text = ":" + hex_byte(static_cast<std::uint8_t>(size)) +
                     hex_byte(static_cast<std::uint8_t>(address >> 8)) +
                     hex_byte(static_cast<std::uint8_t>(address)) + hex_byte(type);
  unsigned sum = size + (address >> 8) + (address & 0xFF) + type;
  for (std::size_t i = 0; i < size; ++i) {
    text += hex_byte(data[i]);
    sum += data[i];
  }
  return text + hex_byte(static_cast<std::uint8_t>(-sum)) + "\n";
}

// The pages below 4 GiB as Intel HEX, in page order: an extended linear
// address record, then 16 data records of 16 bytes each.
inline std::string hex_of_pages(const PageImage& image) {
  std::string text;
  for (const Block& page : image.pages()) {
    if (page.addr > 0xFFFFFFFFu) continue;
    const auto upper = static_cast<std::uint16_t>(page.addr >> 16);
    const std::uint8_t upper_bytes[] = {static_cast<std::uint8_t>(upper >> 8),
                                        static_cast<std::uint8_t>(upper)};
    text += hex_record(0, 4, upper_bytes, 2);
    for (std::size_t at = 0; at < page.bytes.size(); at += 16)
      text += hex_record(static_cast<std::uint16_t>(page.addr + at), 0, page.bytes.data() + at, 16);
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
