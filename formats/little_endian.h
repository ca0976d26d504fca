// Little-endian words, written and read byte by byte so that the result never
// depends on the host's byte order or alignment: UF2 headers and FAT boot
// sectors and directories alike. Header-only, for the formats and the drive
// code both.
#pragma once

#include <cstdint>

namespace uf2kit {

inline void put_le32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t get_le16(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8;
}

inline std::uint32_t get_le32(const std::uint8_t* in) {
  return get_le16(in) | get_le16(in + 2) << 16;
}

}  // namespace uf2kit
