/*
 * Works on a UF2 file in two passes. good_blocks records the header of each block that has the
 * start magics; pages_of_blocks or write_renumbered then goes back to the recorded offsets for the
 * contents. Between the passes, listing families, choosing one and counting runs need the records
 * alone. A block read the second time is compared with its record, so that decisions made from the
 * records still fit the bytes. The shorter overloads supply INPUT_PIECE_SIZE or wrap bytes in an
 * InputSource, and end in the same code.
 */
#include "formats/uf2_blocks.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/block_encoding.h"
#include "formats/little_endian.h"
#include "formats/piece_buffer.h"
#include "formats/piece_readers.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

Uf2Blocks good_blocks(const InputSource& uf2, const NoticeSink& notices, std::size_t piece_size) {
  Uf2Blocks blocks;
  blocks.reserve(static_cast<std::size_t>(uf2.size / UF2_BLOCK_SIZE));
  for_each_uf2_block(uf2, piece_size, [&](std::uint64_t offset, ByteView block) {
    if (!is_uf2(block)) {
      notices("Skipping block at " + std::to_string(offset) + "; bad magic");
      return;
    }
    const std::uint32_t flags = get_le32(block.data() + 8);
    // Without the flag the family stays empty whatever the word at 28 holds, which keeps "no
    // family" apart from a family whose ID is 0.
    std::optional<std::uint32_t> family;
    if (flags & UF2_FLAG_FAMILY_ID_PRESENT) family = get_le32(block.data() + 28);
    blocks.push_back({static_cast<std::size_t>(offset), flags, get_le32(block.data() + 12),
                      get_le32(block.data() + 16), get_le32(block.data() + 20), family});
  });
  return blocks;
}

Uf2Blocks good_blocks(const InputSource& uf2, const NoticeSink& notices) {
  return good_blocks(uf2, notices, INPUT_PIECE_SIZE);
}

Uf2Blocks good_blocks(ByteView uf2, const NoticeSink& notices) {
  return good_blocks(InputSource(uf2), notices);
}

std::vector<std::uint32_t> families_of(const Uf2Blocks& blocks) {
  std::vector<std::uint32_t> families;
  for (const Uf2Block& block : blocks)
    if (block.family &&
        std::find(families.begin(), families.end(), *block.family) == families.end())
      families.push_back(*block.family);
  return families;
}

std::vector<std::uint32_t> uf2_families(ByteView uf2) {
  return families_of(good_blocks(uf2, [](std::string_view) {}));
}

std::string families_text(const std::vector<std::uint32_t>& families) {
  std::string text;
  for (std::size_t i = 0; i < families.size(); ++i) {
    // The last name is joined with " and ", the ones between with a comma: "A", "A and B", "A, B
    // and C".
    text += i == 0 ? "" : i + 1 == families.size() ? " and " : ", ";
    const std::string id = format_hex(families[i], 8);
    const auto name = family_name(families[i]);
    text += name ? std::string(*name) + " (" + id + ")" : id;
  }
  return text;
}

Uf2Blocks chosen_blocks(const Uf2Blocks& blocks, std::optional<std::uint32_t> family,
                        const std::string& name) {
  const std::vector<std::uint32_t> families = families_of(blocks);
  // With one family or none all blocks are returned and `family` is not consulted, so blocks
  // without a family stay in. Once there are several, the filter below drops blocks without a
  // family too, because an empty optional never equals a set one.
  if (families.size() <= 1) return blocks;
  if (!family)
    throw ConversionError(name + " holds blocks of several families, " + families_text(families) +
                          "; pick one with -f FAMILY");
  if (std::find(families.begin(), families.end(), *family) == families.end())
    throw ConversionError(name + " holds no blocks of family " + format_hex(*family, 8) +
                          ", only of " + families_text(families));
  Uf2Blocks chosen;
  for (const Uf2Block& block : blocks)
    if (block.family == family) chosen.push_back(block);
  return chosen;
}

std::size_t runs_of(const Uf2Blocks& blocks) {
  // The first block opens a run whatever its number, so the loop starts at the second: numbers 0,
  // 1, 2, 0, 1 make two runs, and so do 5, 6, 0.
  std::size_t runs = blocks.empty() ? 0 : 1;
  for (std::size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i].number == 0) ++runs;
  return runs;
}

std::string runs_note(const std::string& name, std::size_t runs) {
  return "Note: " + name + " holds " + std::to_string(runs) +
         " runs of blocks, each numbered from 0; they are written as one run so that the board "
         "takes them all.";
}

namespace {

// Refuses a block read again whose header is not the one good_blocks saw.
void check_again(const std::uint8_t* bytes, const Uf2Block& block) {
  // The family word is compared only when the flag is set, since the record holds no family
  // otherwise and the word is then free to have any value.
  const std::uint32_t flags = get_le32(bytes + 8);
  if (!has_uf2_magics(ByteView(bytes, UF2_BLOCK_SIZE)) || flags != block.flags ||
      get_le32(bytes + 12) != block.address || get_le32(bytes + 16) != block.size ||
      get_le32(bytes + 20) != block.number ||
      ((flags & UF2_FLAG_FAMILY_ID_PRESENT) && get_le32(bytes + 28) != block.family))
    refuse_changed_input();
}

}  // namespace

PageImage pages_of_blocks(const InputSource& uf2, const Uf2Blocks& blocks, const std::string& name,
                          std::size_t piece_size) {
  std::vector<const Uf2Block*> taken;
  taken.reserve(blocks.size());
  for (const Uf2Block& block : blocks) {
    // Comes before the size test, so that a block outside main flash is passed over rather than
    // refused for its size.
    if (block.flags & UF2_FLAG_NOT_MAIN_FLASH) continue;
    if (block.size > UF2_DATA_AREA_SIZE)
      throw ConversionError("Invalid UF2 data size at " + std::to_string(block.offset));
    taken.push_back(&block);
  }
  // Ascending by address, each block is compared with the one before that
  // reaches furthest, kept aside: a repeated block must repeat its bytes. A
  // file in address order is read in order; the blocks of one that is not
  // are read where they lie.
  std::vector<const Uf2Block*> order = std::move(taken);
  // Being stable, the sort keeps blocks of equal address in file order, and it moves pointers
  // while the records stay in place.
  std::stable_sort(order.begin(), order.end(),
                   [](const Uf2Block* a, const Uf2Block* b) { return a->address < b->address; });
  // Computed in 64 bits, because a block near the top of the address space can end beyond 32 bits.
  const auto end = [](const Uf2Block* b) { return std::uint64_t{b->address} + b->size; };
  Uf2BlockReader reader(uf2, piece_size);
  PageImage pages;
  pages.reserve(order.size());
  const Uf2Block* furthest = nullptr;
  std::array<std::uint8_t, UF2_DATA_AREA_SIZE> furthest_payload;
  for (const Uf2Block* block : order) {
    const ByteView bytes = reader.at(block->offset);
    check_again(bytes.data(), *block);
    const ByteView here = bytes.subspan(UF2_HEADER_SIZE, block->size);
    // Sorting guarantees that this block starts no lower than the furthest one, so the offset into
    // the kept payload is never negative. With 256 bytes at 0x1000 and then 256 at 0x1080, the
    // shared end is 0x1100, and 128 bytes are compared from offset 128 of the kept payload.
    if (furthest != nullptr && end(furthest) > block->address) {
      const std::uint64_t shared_end = std::min(end(furthest), end(block));
      const std::uint8_t* before = furthest_payload.data() + (block->address - furthest->address);
      for (std::uint64_t i = 0; block->address + i < shared_end; ++i)
        if (before[i] != here[i])
          throw ConversionError(name + " gives address " + format_hex(block->address + i) +
                                " twice, with different bytes");
    }
    pages.write(block->address, here);
    // One kept payload is enough: whatever this block shares with any earlier block lies between
    // its own start and the furthest end, and so inside the furthest block. A block that ends no
    // further is not kept; after blocks 0x1000-0x10FF and 0x1010-0x101F, the next is still
    // compared with the first.
    if (furthest == nullptr || end(block) > end(furthest)) {
      furthest = block;
      std::copy(here.begin(), here.end(), furthest_payload.begin());
    }
  }
  // The lowest address taken, not that of the first block in the file. When no block was taken the
  // start address is left as it was.
  if (!order.empty()) pages.start_address = order.front()->address;
  return pages;
}

void write_renumbered(const InputSource& uf2, const Uf2Blocks& blocks,
                      std::optional<std::uint32_t> family, const ByteSink& sink,
                      std::size_t piece_size) {
  Uf2BlockReader reader(uf2, piece_size);
  PieceBuffer out(sink, std::uint64_t{blocks.size()} * UF2_BLOCK_SIZE);
  const auto total = static_cast<std::uint32_t>(blocks.size());
  for (std::uint32_t number = 0; number < total; ++number) {
    std::uint8_t* block = out.claim(UF2_BLOCK_SIZE);
    // Checked once copied, which has brought the block into the cache.
    std::memcpy(block, reader.at(blocks[number].offset).data(), UF2_BLOCK_SIZE);
    // Must come before the fields are rewritten, because it compares the flags, number and family
    // of the copy with the record.
    check_again(block, blocks[number]);
    put_le32(block + 20, number);
    put_le32(block + 24, total);
    if (family) {
      // The other flags are kept and only the family bit is added. Without `family`, the flags and
      // the family word go out as they were read.
      put_le32(block + 8, blocks[number].flags | UF2_FLAG_FAMILY_ID_PRESENT);
      put_le32(block + 28, *family);
    }
  }
  // Passes on what is still held in the buffer after the last block.
  out.flush();
}

PageImage pages_of_blocks(const InputSource& uf2, const Uf2Blocks& blocks,
                          const std::string& name) {
  return pages_of_blocks(uf2, blocks, name, INPUT_PIECE_SIZE);
}

void write_renumbered(const InputSource& uf2, const Uf2Blocks& blocks,
                      std::optional<std::uint32_t> family, const ByteSink& sink) {
  write_renumbered(uf2, blocks, family, sink, INPUT_PIECE_SIZE);
}

PageImage pages_of_blocks(ByteView uf2, const Uf2Blocks& blocks, const std::string& name) {
  return pages_of_blocks(InputSource(uf2), blocks, name);
}

void write_renumbered(ByteView uf2, const Uf2Blocks& blocks, std::optional<std::uint32_t> family,
                      const ByteSink& sink) {
  write_renumbered(InputSource(uf2), blocks, family, sink);
}

}  // namespace uf2kit
