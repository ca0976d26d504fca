// Writing UF2 blocks: little-endian header words and one whole block.
#pragma once

#include <cstdint>
#include <optional>

namespace uf2kit {

// Little-endian 32-bit words, written and read byte by byte so that the
// result never depends on the host's byte order or alignment.
inline void put_le32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t get_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Encodes one 512-byte block at `out`: header, the 256 bytes at `payload`,
// zero fill, end magic.
void encode_block(std::uint8_t* out, std::uint32_t target_address, const std::uint8_t* payload,
                  std::uint32_t blockno, std::uint32_t numblocks,
                  std::optional<std::uint32_t> familyid);

// The message for a block whose address passes 32 bits.
[[noreturn]] void refuse_target_address(std::uint64_t address);

}  // namespace uf2kit
