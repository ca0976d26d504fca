#include "formats/uf2.h"

#include <cstring>
#include <string>

#include "formats/run_state.h"

namespace uf2kit {

namespace {

bool fits_u32(std::int64_t value) { return value >= 0 && value <= 0xFFFFFFFFll; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::uint32_t> family_by_name(std::string_view name) {
  for (const Family& family : families) {
    if (family.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_upper(name[i]) == family.name[i];
    if (same) return family.id;
  }
  return std::nullopt;
}

bool is_uf2(ByteView buf) {
  return buf.size() >= 8 && get_le32(buf.data()) == UF2_MAGIC_START0 &&
         get_le32(buf.data() + 4) == UF2_MAGIC_START1;
}

void encode_block(std::uint8_t* out, std::int64_t target_address, const std::uint8_t* payload,
                  std::uint32_t blockno, std::uint32_t numblocks, std::int64_t familyid) {
  if (!fits_u32(target_address))
    throw ConversionError("Target address " + format_hex(target_address) +
                          " does not fit in 32 bits");
  if (!fits_u32(familyid))
    throw ConversionError("Family ID " + format_hex(familyid) + " does not fit in 32 bits");

  put_le32(out + 0, UF2_MAGIC_START0);
  put_le32(out + 4, UF2_MAGIC_START1);
  put_le32(out + 8, familyid != 0 ? UF2_FLAG_FAMILY_ID_PRESENT : 0);
  put_le32(out + 12, static_cast<std::uint32_t>(target_address));
  put_le32(out + 16, UF2_PAGE_SIZE);
  put_le32(out + 20, blockno);
  put_le32(out + 24, numblocks);
  put_le32(out + 28, static_cast<std::uint32_t>(familyid));
  // A payload assembled in place inside the block is already where it belongs.
  if (payload != out + UF2_HEADER_SIZE) std::memcpy(out + UF2_HEADER_SIZE, payload, UF2_PAGE_SIZE);
  std::memset(out + UF2_HEADER_SIZE + UF2_PAGE_SIZE, 0,
              UF2_BLOCK_SIZE - 4 - UF2_HEADER_SIZE - UF2_PAGE_SIZE);
  put_le32(out + UF2_BLOCK_SIZE - 4, UF2_MAGIC_END);
}

}  // namespace uf2kit
