#include "formats/bin_to_uf2.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/uf2.h"

namespace uf2kit {

Bytes convert_to_uf2(ByteView file_content, const RunState& state) {
  const std::size_t numblocks = (file_content.size() + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE;
  if (numblocks > 0xFFFFFFFFu) throw ConversionError("Input too large for one UF2 file");

  Bytes out(numblocks * UF2_BLOCK_SIZE);
  std::array<std::uint8_t, UF2_PAGE_SIZE> page{};
  for (std::size_t blockno = 0; blockno < numblocks; ++blockno) {
    const std::size_t offset = blockno * UF2_PAGE_SIZE;
    const std::size_t chunk = std::min(UF2_PAGE_SIZE, file_content.size() - offset);
    const std::uint8_t* payload = file_content.data() + offset;
    if (chunk < UF2_PAGE_SIZE) {  // only the last page needs its tail zeroed
      std::memcpy(page.data(), payload, chunk);
      payload = page.data();
    }
    encode_block(out.data() + blockno * UF2_BLOCK_SIZE,
                 state.appstartaddr + static_cast<std::int64_t>(offset), payload,
                 static_cast<std::uint32_t>(blockno), static_cast<std::uint32_t>(numblocks),
                 state.familyid);
  }
  return out;
}

}  // namespace uf2kit
