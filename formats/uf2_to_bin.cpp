#include "formats/uf2_to_bin.h"

#include <optional>
#include <string>

#include "formats/uf2.h"

namespace uf2kit {

namespace {

[[noreturn]] void refuse(const char* what, std::size_t block_offset) {
  throw ConversionError(what + std::to_string(block_offset));
}

// The size of the image the blocks will give, following the same rules as
// the conversion and stopping where it would stop, so that the image is
// allocated once at its final size instead of being copied as it grows.
std::size_t planned_image_size(ByteView buf) {
  std::uint64_t size = 0;
  std::optional<std::int64_t> current_address;
  for (std::size_t offset = 0; offset + UF2_BLOCK_SIZE <= buf.size(); offset += UF2_BLOCK_SIZE) {
    const std::uint8_t* block = buf.data() + offset;
    if (get_le32(block) != UF2_MAGIC_START0 || get_le32(block + 4) != UF2_MAGIC_START1) continue;
    if (get_le32(block + 8) & UF2_FLAG_NOT_MAIN_FLASH) continue;
    const std::uint32_t data_length = get_le32(block + 16);
    const std::int64_t new_address = get_le32(block + 12);
    if (data_length > UF2_DATA_AREA_SIZE) break;
    const std::int64_t gap = new_address - current_address.value_or(new_address);
    if (gap < 0 || gap > UF2_MAX_PADDING || gap % 4 != 0) break;
    size += static_cast<std::uint64_t>(gap) + data_length;
    current_address = new_address + data_length;
  }
  return static_cast<std::size_t>(size);
}

}  // namespace

Bytes convert_from_uf2(ByteView buf, RunState& state, const NoticeSink& notice) {
  const std::size_t numblocks = buf.size() / UF2_BLOCK_SIZE;  // a short tail is ignored
  Bytes image;
  image.reserve(planned_image_size(buf));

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

    image.resize(image.size() + static_cast<std::size_t>(gap));
    image.insert(image.end(), block + UF2_HEADER_SIZE, block + UF2_HEADER_SIZE + data_length);
    *current_address = new_address + data_length;
  }
  return image;
}

}  // namespace uf2kit
