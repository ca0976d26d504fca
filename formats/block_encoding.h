// Writing UF2 blocks: one whole block, and the refusal of an address past 32 bits.
#pragma once

#include <cstdint>
#include <optional>

namespace uf2kit {

// Encodes one 512-byte block at `out`: header, the 256 bytes at `payload`,
// zero fill, end magic.
void encode_block(std::uint8_t* out, std::uint32_t target_address, const std::uint8_t* payload,
                  std::uint32_t blockno, std::uint32_t numblocks,
                  std::optional<std::uint32_t> familyid);

// The message for a block whose address passes 32 bits.
[[noreturn]] void refuse_target_address(std::uint64_t address);

}  // namespace uf2kit
