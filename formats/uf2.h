// The UF2 block: layout constants, the family table, detection and encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/bytes.h"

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

// True when the buffer begins with the two start magics; nothing else is looked at.
bool is_uf2(ByteView buf);

// Encodes one 512-byte block at `out`: header, 256 payload bytes, zero fill,
// end magic. `payload` may already stand at `out` + 32, as for a page
// assembled in place. Throws ConversionError when `target_address` or
// `familyid` does not fit an unsigned 32-bit header word.
void encode_block(std::uint8_t* out, std::int64_t target_address,
                  const std::uint8_t* payload, std::uint32_t blockno,
                  std::uint32_t numblocks, std::int64_t familyid);

}  // namespace uf2kit
