#include <string>

#include "formats/little_endian.h"
#include "formats/piece_buffer.h"
#include "formats/piece_readers.h"
#include "formats/uf2_blocks.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

namespace {

[[noreturn]] void refuse(const char* what, std::uint64_t block_offset) {
  throw ConversionError(what + std::to_string(block_offset));
}

}  // namespace

namespace {

// Hands each block the unpack takes, checked, with the gap before it to
// `take(block, gap)` in file order; each whole block between good ones is
// named to `notice` as having a bad magic, up to a refusal.
template <typename Take>
void take_blocks(const Uf2Blocks& blocks, std::uint64_t input_size, const NoticeSink& notice,
                 Take&& take) {
  // Just past the last byte taken. 64-bit and signed: a 32-bit address plus a
  // payload size may pass 2^32, and the gap to the next block may be negative.
  std::optional<std::int64_t> current_address;

  std::uint64_t next_offset = 0;
  const auto skip_to = [&](std::uint64_t offset) {
    for (; next_offset + UF2_BLOCK_SIZE <= offset; next_offset += UF2_BLOCK_SIZE)
      notice("Skipping block at " + std::to_string(next_offset) + "; bad magic");
  };
  for (const Uf2Block& block : blocks) {
    skip_to(block.offset);
    next_offset = block.offset + UF2_BLOCK_SIZE;
    if (block.flags & UF2_FLAG_NOT_MAIN_FLASH) continue;

    if (block.size > UF2_DATA_AREA_SIZE) refuse("Invalid UF2 data size at ", block.offset);
    const std::int64_t gap = block.address - current_address.value_or(block.address);
    if (gap < 0) refuse("Block out of order at ", block.offset);
    if (gap > UF2_MAX_PADDING) refuse("More than 10M of padding needed at ", block.offset);
    if (gap % 4 != 0) refuse("Non-word padding size at ", block.offset);
    take(block, static_cast<std::uint32_t>(gap));
    current_address = std::int64_t{block.address} + block.size;
  }
  skip_to(input_size);
}

// Writes the payload of each block that `for_each_taken(write)` hands to
// `write`, after its gap. Each block is read again as it is written; its
// header must still say what it said when it was taken. It is looked at once
// the payload is copied, which has brought it into the cache.
template <typename ForEachTaken>
void write_taken(const InputSource& uf2, std::uint64_t image_size, std::size_t piece_size,
                 const ByteSink& sink, std::uint8_t gap_fill, ForEachTaken&& for_each_taken) {
  PieceBuffer out(sink, image_size);
  Uf2BlockReader blocks(uf2, piece_size);
  for_each_taken([&](const Uf2Contents::Taken& taken) {
    const ByteView block = blocks.at(taken.offset);
    out.append_fill(taken.gap, gap_fill);
    out.append(block.subspan(UF2_HEADER_SIZE, taken.length));
    if (!has_uf2_magics(block) || get_le32(block.data() + 8) != taken.flags ||
        get_le32(block.data() + 12) != taken.address || get_le32(block.data() + 16) != taken.length)
      refuse_changed_input();
  });
  out.flush();
}

}  // namespace

Uf2Contents contents_of_blocks(const Uf2Blocks& blocks, std::uint64_t input_size,
                               const NoticeSink& notice, bool list_taken) {
  Uf2Contents contents;
  if (list_taken) contents.blocks.reserve(blocks.size());
  take_blocks(blocks, input_size, notice, [&](const Uf2Block& block, std::uint32_t gap) {
    if (!contents.start_address) contents.start_address = block.address;
    if (list_taken)
      contents.blocks.push_back({block.offset, gap, block.size, block.address, block.flags});
    contents.image_size += std::uint64_t{gap} + block.size;
  });
  return contents;
}

void write_image_of_blocks(const InputSource& uf2, const Uf2Blocks& blocks,
                           std::uint64_t image_size, const ByteSink& sink, std::uint8_t gap_fill) {
  write_taken(uf2, image_size, INPUT_PIECE_SIZE, sink, gap_fill, [&](const auto& write) {
    take_blocks(
        blocks, uf2.size, [](std::string_view) {},
        [&](const Uf2Block& block, std::uint32_t gap) {
          write({block.offset, gap, block.size, block.address, block.flags});
        });
  });
}

Uf2Contents read_uf2(const InputSource& uf2, const NoticeSink& notice, std::size_t piece_size) {
  return contents_of_blocks(good_blocks(
                                uf2, [](std::string_view) {}, piece_size),
                            uf2.size, notice);
}

void write_image_of_uf2(const InputSource& uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill, std::size_t piece_size) {
  write_taken(uf2, contents.image_size, piece_size, sink, gap_fill, [&](const auto& write) {
    for (const Uf2Contents::Taken& taken : contents.blocks) write(taken);
  });
}

Uf2Contents read_uf2(const InputSource& uf2, const NoticeSink& notice) {
  return read_uf2(uf2, notice, INPUT_PIECE_SIZE);
}

void write_image_of_uf2(const InputSource& uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill) {
  write_image_of_uf2(uf2, contents, sink, gap_fill, INPUT_PIECE_SIZE);
}

Uf2Contents read_uf2(ByteView uf2, const NoticeSink& notice) {
  return read_uf2(InputSource(uf2), notice);
}

void write_image_of_uf2(ByteView uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill) {
  write_image_of_uf2(InputSource(uf2), contents, sink, gap_fill);
}

UnpackedImage convert_from_uf2(ByteView uf2, const NoticeSink& notice) {
  const Uf2Contents contents = read_uf2(uf2, notice);
  UnpackedImage unpacked{{}, contents.start_address};
  unpacked.image.reserve(static_cast<std::size_t>(contents.image_size));
  write_image_of_uf2(uf2, contents, append_to(unpacked.image));
  return unpacked;
}

}  // namespace uf2kit
