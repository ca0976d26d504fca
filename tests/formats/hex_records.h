// Intel HEX records made by hand for the tests of the HEX reader's threads
// and windows, and what a read of them gives, to compare reads by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/error.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2.h>

namespace uf2kit::test {

// One Intel HEX record, its byte count and checksum worked out here.
inline std::string record(std::uint8_t type, std::uint16_t address,
                          const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (const std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  bytes.push_back(static_cast<std::uint8_t>(-sum));
  std::string line = ":";
  for (const std::uint8_t b : bytes) line += format_hex(b, 2).substr(2);
  return line + "\n";
}

inline std::string data(std::uint16_t address, std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return record(0, address, bytes);
}

inline std::string linear(std::uint16_t upper) {
  return record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline std::string segment(std::uint16_t base) {
  return record(2, 0, {static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base)});
}

inline const std::string END = ":00000001FF\n";

// Records of 16 bytes from `address` on, `count` of them.
inline std::string run(std::uint16_t address, std::size_t count, std::uint8_t seed) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text +=
        data(static_cast<std::uint16_t>(address + 16 * i), 16, static_cast<std::uint8_t>(seed + i));
  return text;
}

// What a read gives: its pages in order and its start address, or its refusal.
struct Read {
  std::vector<std::uint64_t> addresses;
  std::vector<std::array<std::uint8_t, UF2_PAGE_SIZE>> bytes;
  std::optional<std::uint32_t> start;
  std::string refusal;

  bool operator==(const Read&) const = default;
};

template <typename Reader>
Read read_with(Reader&& reader) {
  Read result;
  try {
    const PageImage image = reader();
    for (const Block& page : image.pages()) {
      result.addresses.push_back(page.addr);
      result.bytes.push_back(page.bytes);
    }
    result.start = image.start_address;
  } catch (const ConversionError& e) {
    result.refusal = e.what();
  }
  return result;
}

}  // namespace uf2kit::test
