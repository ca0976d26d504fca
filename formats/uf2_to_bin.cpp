#include <string>

#include "formats/little_endian.h"
#include "formats/piece_buffer.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

namespace {

[[noreturn]] void refuse(const char* what, std::size_t block_offset) {
  throw ConversionError(what + std::to_string(block_offset));
}

}  // namespace

Uf2Contents read_uf2(ByteView uf2, const NoticeSink& notice) {
  Uf2Contents contents;
  const std::size_t numblocks = uf2.size() / UF2_BLOCK_SIZE;  // a short tail is ignored
  contents.blocks.reserve(numblocks);

  // Just past the last byte taken. 64-bit and signed: a 32-bit address plus a
  // payload size may pass 2^32, and the gap to the next block may be negative.
  std::int64_t current_address = 0;

  for (std::size_t index = 0; index < numblocks; ++index) {
    const std::size_t block_offset = index * UF2_BLOCK_SIZE;
    const std::uint8_t* block = uf2.data() + block_offset;
    if (!is_uf2(uf2.subspan(block_offset, UF2_BLOCK_SIZE))) {
      notice("Skipping block at " + std::to_string(block_offset) + "; bad magic");
      continue;
    }
    if (get_le32(block + 8) & UF2_FLAG_NOT_MAIN_FLASH) continue;

    const std::uint32_t data_length = get_le32(block + 16);
    if (data_length > UF2_DATA_AREA_SIZE) refuse("Invalid UF2 data size at ", block_offset);

    const std::uint32_t new_address = get_le32(block + 12);
    if (!contents.start_address) {
      contents.start_address = new_address;
      current_address = new_address;
    }
    const std::int64_t gap = new_address - current_address;
    if (gap < 0) refuse("Block out of order at ", block_offset);
    if (gap > UF2_MAX_PADDING) refuse("More than 10M of padding needed at ", block_offset);
    if (gap % 4 != 0) refuse("Non-word padding size at ", block_offset);

    contents.blocks.push_back({block_offset, static_cast<std::uint32_t>(gap), data_length});
    contents.image_size += static_cast<std::uint64_t>(gap) + data_length;
    current_address = std::int64_t{new_address} + data_length;
  }
  return contents;
}

void write_image_of_uf2(ByteView uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill) {
  PieceBuffer out(sink, contents.image_size);
  for (const Uf2Contents::Taken& block : contents.blocks) {
    out.append_fill(block.gap, gap_fill);
    out.append(uf2.subspan(block.offset + UF2_HEADER_SIZE, block.length));
  }
  out.flush();
}

UnpackedImage convert_from_uf2(ByteView uf2, const NoticeSink& notice) {
  const Uf2Contents contents = read_uf2(uf2, notice);
  UnpackedImage unpacked{{}, contents.start_address};
  unpacked.image.reserve(static_cast<std::size_t>(contents.image_size));
  write_image_of_uf2(uf2, contents, append_to(unpacked.image));
  return unpacked;
}

Uf2Contents read_uf2(const InputSource& uf2, const NoticeSink& notice) {
  const Bytes whole = head_of(uf2, uf2.size);
  return read_uf2(ByteView(whole), notice);
}

void write_image_of_uf2(const InputSource& uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill) {
  const Bytes whole = head_of(uf2, uf2.size);
  write_image_of_uf2(ByteView(whole), contents, sink, gap_fill);
}

}  // namespace uf2kit
