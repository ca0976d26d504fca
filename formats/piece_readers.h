// The UF2 and ELF readers with the piece size they read an input in given
// explicitly: INPUT_PIECE_SIZE in use, a few bytes in tests, so that every
// block, header and segment can be made to cross a piece. The public
// entry points call these with INPUT_PIECE_SIZE.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/little_endian.h"
#include "formats/uf2_blocks.h"
#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

// A UF2 input is read in whole blocks: a piece size that is not a multiple
// of the block size is rounded down to one, and is at least one block.
Uf2Contents read_uf2(const InputSource& uf2, const NoticeSink& notice, std::size_t piece_size);
void write_image_of_uf2(const InputSource& uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill, std::size_t piece_size);
Uf2Blocks good_blocks(const InputSource& uf2, const NoticeSink& notices, std::size_t piece_size);
PageImage pages_of_blocks(const InputSource& uf2, const Uf2Blocks& blocks, const std::string& name,
                          std::size_t piece_size);
void write_renumbered(const InputSource& uf2, const Uf2Blocks& blocks,
                      std::optional<std::uint32_t> family, const ByteSink& sink,
                      std::size_t piece_size);

PageImage read_elf(const InputSource& file, std::size_t piece_size);

// The piece size a UF2 input is read in: whole blocks, at least one.
inline std::size_t whole_blocks(std::size_t piece_size) {
  return std::max(UF2_BLOCK_SIZE, piece_size / UF2_BLOCK_SIZE * UF2_BLOCK_SIZE);
}

// Hands each whole block of a UF2 input to `visit(offset, block)` in file
// order, reading the input once in pieces; a short tail is not visited.
template <typename Visit>
void for_each_uf2_block(const InputSource& uf2, std::size_t piece_size, Visit&& visit) {
  const std::size_t piece = whole_blocks(piece_size);
  const std::uint64_t end = uf2.size / UF2_BLOCK_SIZE * UF2_BLOCK_SIZE;
  PieceReader reader(uf2, piece);
  for (std::uint64_t offset = 0; offset < end; offset += piece) {
    const ByteView bytes = reader.at(offset, piece);
    const std::size_t blocks_here =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - offset));
    for (std::size_t at = 0; at < blocks_here; at += UF2_BLOCK_SIZE)
      visit(offset + at, bytes.subspan(at, UF2_BLOCK_SIZE));
  }
}

// Reads the blocks of a UF2 input that a first pass noted, for a second pass
// that writes them. Offsets that ascend are read in pieces, each piece
// starting past everything read before, so that a file goes through memory
// once; a block behind that is read alone. However the offsets are ordered,
// the input is read at most about twice over.
class Uf2BlockReader {
 public:
  Uf2BlockReader(const InputSource& uf2, std::size_t piece_size);

  // The block at `offset`, which lies whole inside the input; valid until
  // the next call. Inline for a block in the piece at hand: this is asked
  // once a block, where a call would cost a noticeable part of a conversion.
  ByteView at(std::uint64_t offset) {
    if (offset >= piece_offset_ && offset - piece_offset_ + UF2_BLOCK_SIZE <= piece_.size())
      return ByteView(piece_.data() + (offset - piece_offset_), UF2_BLOCK_SIZE);
    return read(offset);
  }

 private:
  ByteView read(std::uint64_t offset);

  PieceReader reader_;
  std::size_t piece_size_;
  ByteView piece_;
  std::uint64_t piece_offset_ = 0;
  std::uint64_t frontier_ = 0;  // the end of the furthest piece read
};

// True when `block` has both start magics, as is_uf2 says: checked inline
// for each block read a second time.
inline bool has_uf2_magics(ByteView block) {
  return get_le32(block.data()) == UF2_MAGIC_START0 &&
         get_le32(block.data() + 4) == UF2_MAGIC_START1;
}

// Thrown when a block read the second time no longer has the header the
// first pass saw: the output would mix two versions of the file.
[[noreturn]] void refuse_changed_input();

}  // namespace uf2kit
