// UF2 as the tests see it, written apart from the library's own encoder and
// reader: blocks spelled out field by field, and what a bootloader writes to
// its flash when it is given UF2 bytes. Portable, and free of GoogleTest so
// that the fuzz targets use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/uf2.h>

namespace uf2kit::test {

// The little-endian word at `offset`.
std::uint32_t word_at(ByteView data, std::size_t offset);
void set_word(Bytes& data, std::size_t offset, std::uint32_t value);

// One block, field by field. Block number and count are the block's index
// and the number of blocks given to uf2_of.
struct HandMadeBlock {
  std::uint32_t address = 0x2000;
  std::uint32_t size = UF2_PAGE_SIZE;  // the payload size word
  std::uint32_t flags = 0;
  std::uint32_t family = 0;
  Bytes data = {};        // the start of the data area
  std::uint8_t fill = 0;  // the rest of the data area
  std::uint32_t magic0 = UF2_MAGIC_START0;
  std::uint32_t magic1 = UF2_MAGIC_START1;
  std::uint32_t magic_end = UF2_MAGIC_END;
};

Bytes uf2_of(const std::vector<HandMadeBlock>& blocks);

// The UF2 file of an image at `base`: one block per 256 bytes, the last one
// padded with zeros, each carrying the family when there is one.
Bytes uf2_of_image(ByteView image, std::uint32_t base, std::optional<std::uint32_t> family);

// The image an unpack makes of blocks in ascending address order: each
// block's payload (its data, then its fill up to its size) after zeros from
// the end of the block before.
Bytes image_of_blocks(const std::vector<HandMadeBlock>& blocks);

// C array source as the format defines it: the declaration line, then the
// bytes as "0x%02x, " entries, sixteen to a line, each line begun by a line
// feed, then "\n};\n".
std::string carray_of(ByteView image, const std::string& name);

// What a bootloader leaves in flash after taking a UF2 file.
struct Flash {
  static constexpr std::uint8_t ERASED = 0xFF;

  std::map<std::uint64_t, std::uint8_t> bytes;  // every address written, and its byte
  std::vector<std::uint32_t> block_addresses;   // each block's target address, in file order
  // Everything a bootloader would refuse and everything this program's
  // writers never produce, one line each, naming the block. Empty for a
  // good file.
  std::vector<std::string> faults;

  // The `size` bytes from `address` on; ERASED where nothing was written.
  Bytes read(std::uint64_t address, std::size_t size) const;
};

// Takes the blocks of `uf2` in file order and writes each payload at its
// target address. A good block has both start magics and the end magic, the
// family flag and field exactly as `familyid` says (none: flag clear, field
// zero), a payload of 256 bytes followed by zeros, its index as block number
// and the number of blocks in the file as count, and writes no address a
// block wrote before. A block with a wrong magic, family or payload size is
// not written.
Flash flash_like_a_bootloader(ByteView uf2, std::optional<std::uint32_t> familyid);

}  // namespace uf2kit::test
