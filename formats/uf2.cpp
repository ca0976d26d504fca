/*
 * Translates between family names and IDs by searching the family table, recognises a block by its
 * start magics, and writes complete 512-byte blocks field by field in little-endian order. It also
 * holds the text form of hexadecimal numbers and the refusal of an address too large for the
 * header's 32-bit field. The functions share no state.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/block_encoding.h"
#include "formats/little_endian.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::uint32_t> family_by_name(std::string_view name) {
  // Only the given name is upper-cased, so the table's names must be in capitals to be found:
  // "samd51" matches "SAMD51".
  for (const Family& family : families) {
    if (family.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = ascii_upper(name[i]) == family.name[i];
    if (same) return family.id;
  }
  return std::nullopt;
}

bool is_uf2(ByteView buf) {
  // The size test comes first, so that both magics lie inside the buffer when they are read.
  return buf.size() >= 8 && get_le32(buf.data()) == UF2_MAGIC_START0 &&
         get_le32(buf.data() + 4) == UF2_MAGIC_START1;
}

std::optional<std::string_view> family_name(std::uint32_t id) {
  for (const Family& family : families)
    if (family.id == id) return family.name;
  return std::nullopt;
}

std::string hex_text(bool negative, std::uint64_t magnitude, int digits) {
  char text[32];
  // `digits` is a minimum, filled with zeros after the prefix: a negative 0x1f with 4 digits gives
  // "-0x001f", and a longer number is not shortened to fit.
  std::snprintf(text, sizeof text, "%s0x%0*llx", negative ? "-" : "", digits,
                static_cast<unsigned long long>(magnitude));
  return text;
}

void encode_block(std::uint8_t* out, std::uint32_t target_address, const std::uint8_t* payload,
                  std::uint32_t blockno, std::uint32_t numblocks,
                  std::optional<std::uint32_t> familyid) {
  put_le32(out + 0, UF2_MAGIC_START0);
  put_le32(out + 4, UF2_MAGIC_START1);
  // The flag tells whether a family was given, since the field at 28 holds 0 both for none and for
  // an ID of 0.
  put_le32(out + 8, familyid ? UF2_FLAG_FAMILY_ID_PRESENT : 0);
  put_le32(out + 12, target_address);
  put_le32(out + 16, UF2_PAGE_SIZE);
  put_le32(out + 20, blockno);
  put_le32(out + 24, numblocks);
  put_le32(out + 28, familyid.value_or(0));
  std::memcpy(out + UF2_HEADER_SIZE, payload, UF2_PAGE_SIZE);
  // Clears the 220 bytes between payload and end magic, offsets 288 to 507, so that nothing left
  // in the output buffer reaches the block.
  std::memset(out + UF2_HEADER_SIZE + UF2_PAGE_SIZE, 0,
              UF2_BLOCK_SIZE - 4 - UF2_HEADER_SIZE - UF2_PAGE_SIZE);
  put_le32(out + UF2_BLOCK_SIZE - 4, UF2_MAGIC_END);
}

void refuse_target_address(std::uint64_t address) {
  throw ConversionError("Target address " + format_hex(static_cast<std::int64_t>(address)) +
                        " does not fit in 32 bits");
}

}  // namespace uf2kit
