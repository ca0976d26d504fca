#include "formats/uf2_to_bin.h"

#include <optional>
#include <string>

#include "formats/uf2.h"

namespace uf2kit {

namespace {

[[noreturn]] void refuse(const char* what, std::size_t block_offset) {
  throw ConversionError(what + std::to_string(block_offset));
}

// Applies every rule to the blocks in input order and hands each taken block
// to `take(gap, payload, length)`. Skip notices go to `notice`; a broken rule
// throws. The walk depends on the input alone, so a second walk over the same
// input takes the same blocks and never throws.
template <typename Take>
void walk_blocks(ByteView buf, RunState& state, const NoticeSink& notice, Take&& take) {
  const std::size_t numblocks = buf.size() / UF2_BLOCK_SIZE;  // a short tail is ignored

  // Just past the last byte taken. 64-bit and signed: a 32-bit address plus a
  // payload size may pass 2^32, and the gap to the next block may be negative.
  std::optional<std::int64_t> current_address;

  for (std::size_t index = 0; index < numblocks; ++index) {
    const std::size_t block_offset = index * UF2_BLOCK_SIZE;
    const std::uint8_t* block = buf.data() + block_offset;
    if (get_le32(block) != UF2_MAGIC_START0 || get_le32(block + 4) != UF2_MAGIC_START1) {
      notice("Skipping block at " + std::to_string(block_offset) + "; bad magic");
      continue;
    }
    if (get_le32(block + 8) & UF2_FLAG_NOT_MAIN_FLASH) continue;

    const std::uint32_t data_length = get_le32(block + 16);
    if (data_length > UF2_DATA_AREA_SIZE) refuse("Invalid UF2 data size at ", block_offset);

    const std::int64_t new_address = get_le32(block + 12);
    if (!current_address) {
      state.appstartaddr = new_address;
      current_address = new_address;
    }
    const std::int64_t gap = new_address - *current_address;
    if (gap < 0) refuse("Block out of order at ", block_offset);
    if (gap > UF2_MAX_PADDING) refuse("More than 10M of padding needed at ", block_offset);
    if (gap % 4 != 0) refuse("Non-word padding size at ", block_offset);

    take(static_cast<std::size_t>(gap), block + UF2_HEADER_SIZE, std::size_t{data_length});
    *current_address = new_address + data_length;
  }
}

}  // namespace

Bytes convert_from_uf2(ByteView buf, RunState& state, const NoticeSink& notice) {
  // The first walk checks the whole input and measures the image, so that the
  // image is allocated once at its exact size (never regrown and copied) and
  // nothing is allocated for an input that is refused.
  std::size_t image_size = 0;
  walk_blocks(buf, state, notice,
              [&image_size](std::size_t gap, const std::uint8_t*, std::size_t length) {
                image_size += gap + length;
              });

  Bytes image;
  image.reserve(image_size);
  RunState second_state = state;
  walk_blocks(
      buf, second_state, [](std::string_view) {},
      [&image](std::size_t gap, const std::uint8_t* payload, std::size_t length) {
        image.resize(image.size() + gap);
        image.insert(image.end(), payload, payload + length);
      });
  return image;
}

}  // namespace uf2kit
