// The UF2 block: layout constants, the family table and detection.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <uf2kit/bytes.h>

namespace uf2kit {

inline constexpr std::uint32_t UF2_MAGIC_START0 = 0x0A324655;  // "UF2\n"
inline constexpr std::uint32_t UF2_MAGIC_START1 = 0x9E5D5157;
inline constexpr std::uint32_t UF2_MAGIC_END = 0x0AB16F30;

inline constexpr std::size_t UF2_BLOCK_SIZE = 512;
inline constexpr std::size_t UF2_HEADER_SIZE = 32;
inline constexpr std::size_t UF2_DATA_AREA_SIZE = 476;  // 512 - 32 - 4
inline constexpr std::size_t UF2_PAGE_SIZE = 256;       // payload of every block written

inline constexpr std::uint32_t UF2_FLAG_NOT_MAIN_FLASH = 0x00000001;
inline constexpr std::uint32_t UF2_FLAG_FAMILY_ID_PRESENT = 0x00002000;

// Where a binary image starts when nothing else is said.
inline constexpr std::uint32_t DEFAULT_APPSTARTADDR = 0x2000;

struct Family {
  std::string_view name;
  std::uint32_t id;
};

// Fixed order: the family error message lists the names in this order.
inline constexpr std::array<Family, 6> families{{
    {"SAMD21", 0x68ED2B88},
    {"SAMD51", 0x55114460},
    {"NRF52", 0x1B57745F},
    {"STM32F1", 0x5EE21072},
    {"STM32F4", 0x57755A57},
    {"ATMEGA32", 0x16573617},
}};

// The family ID for a name in any letter case, or nothing for an unknown name.
std::optional<std::uint32_t> family_by_name(std::string_view name);

// The name of a family ID, or nothing for an ID the table does not hold.
std::optional<std::string_view> family_name(std::uint32_t id);

// What a UF2 writer puts in every block besides the data.
struct Uf2Settings {
  // Target address of a binary image's first byte.
  std::uint32_t appstartaddr = DEFAULT_APPSTARTADDR;
  // Written into every block with the family flag; none leaves both out.
  std::optional<std::uint32_t> familyid;
  // The bytes of the last page past the end of a binary image.
  std::uint8_t gap_fill = 0;
};

// True when the buffer begins with the two start magics; nothing else is
// looked at. For a file, whether it is UF2; for a block, whether it counts.
bool is_uf2(ByteView buf);

// The family IDs the blocks of a UF2 file carry (those with both start
// magics and the family flag), each once, in order of first use.
std::vector<std::uint32_t> uf2_families(ByteView uf2);

// The text of format_hex: "-" when negative, "0x", then the magnitude in
// lower-case hexadecimal, padded with zeros to at least `digits` digits.
std::string hex_text(bool negative, std::uint64_t magnitude, int digits);

// A number as the user reads it: lower-case hexadecimal with the sign before
// the prefix, as in 0x2000 or -0x5; with `digits`, padded with zeros to that
// many digits, as in 0x00002000. Any integer type, signed or not.
template <std::integral T>
std::string format_hex(T value, int digits = 0) {
  // Negate in unsigned arithmetic so that the most negative value survives.
  if constexpr (std::is_signed_v<T>)
    if (value < 0) return hex_text(true, 0 - static_cast<std::uint64_t>(value), digits);
  return hex_text(false, static_cast<std::uint64_t>(value), digits);
}

}  // namespace uf2kit
