// HEX detection and conversion on arbitrary text, and HEX written from an
// arbitrary image converted back to that image.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "formats/hex_to_uf2.h"
#include "formats/uf2.h"

using namespace uf2kit;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Line by line: ':', digits and CR, then only spaces, tabs and CR up to the
// line feed; one Ctrl-Z may end the text.
bool is_hex_reference(ByteView buf) {
  if (buf.empty() || buf[0] != ':') return false;
  if (buf.back() == 0x1A) buf = buf.first(buf.size() - 1);
  std::size_t start = 0;
  while (start <= buf.size()) {
    std::size_t end = start;
    while (end < buf.size() && buf[end] != '\n') ++end;
    std::size_t blanks = end;  // where the spaces, tabs and CRs ending the line begin
    while (blanks > start &&
           (buf[blanks - 1] == ' ' || buf[blanks - 1] == '\t' || buf[blanks - 1] == '\r'))
      --blanks;
    for (std::size_t i = start; i < blanks; ++i) {
      const std::uint8_t c = buf[i];
      const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!digit && c != ':' && c != '\r') return false;
    }
    start = end + 1;
  }
  return true;
}

// Every block is well formed, numbered in order, and no page has two blocks:
// data returning to a page lands in that page's block.
void check_blocks(const Bytes& uf2, std::int64_t familyid) {
  check(uf2.size() % UF2_BLOCK_SIZE == 0);
  const std::size_t count = uf2.size() / UF2_BLOCK_SIZE;
  std::set<std::uint32_t> pages;
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint8_t* block = uf2.data() + n * UF2_BLOCK_SIZE;
    check(get_le32(block) == UF2_MAGIC_START0 && get_le32(block + 4) == UF2_MAGIC_START1);
    check(get_le32(block + 8) == (familyid != 0 ? UF2_FLAG_FAMILY_ID_PRESENT : 0));
    check(get_le32(block + 12) % UF2_PAGE_SIZE == 0);
    check(get_le32(block + 16) == UF2_PAGE_SIZE);
    check(get_le32(block + 20) == n && get_le32(block + 24) == count);
    check(get_le32(block + 28) == static_cast<std::uint32_t>(familyid));
    check(get_le32(block + UF2_BLOCK_SIZE - 4) == UF2_MAGIC_END);
    for (std::size_t i = UF2_HEADER_SIZE + UF2_PAGE_SIZE; i < UF2_BLOCK_SIZE - 4; ++i) check(block[i] == 0);
    check(pages.insert(get_le32(block + 12)).second);
  }
}

void convert_arbitrary(ByteView input) {
  check(is_hex(input) == is_hex_reference(input));
  if (!is_hex(input)) return;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  RunState state;
  state.familyid = input.size() % 3 == 0 ? 0 : 0x1B57745F;
  try {
    check_blocks(convert_from_hex_to_uf2(text, state), state.familyid);
  } catch (const ConversionError& error) {
    const std::string message = error.what();
    check(message.starts_with("Malformed HEX record at line ") ||
          message.starts_with("Unsupported extended segment address at line ") ||
          message.ends_with("does not fit in 32 bits"));
  }
}

std::string hex_byte(std::uint8_t value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return {digits[value >> 4], digits[value & 0xF]};
}

// Records of up to 32 bytes as a linker writes them, with an extended linear
// address record at each 64 KiB, in lower or upper case, LF or CRLF.
std::string hex_of(ByteView image, std::uint32_t base, bool crlf, std::size_t per_record) {
  std::string text;
  const std::string eol = crlf ? "\r\n" : "\n";
  std::uint32_t upper = 0xFFFFFFFF;
  for (std::size_t offset = 0; offset < image.size(); offset += per_record) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(offset);
    if (address >> 16 != upper) {
      upper = address >> 16;
      text += ":02000004" + hex_byte(static_cast<std::uint8_t>(upper >> 8)) + hex_byte(static_cast<std::uint8_t>(upper)) +
              "00" + eol;
    }
    const std::size_t count = std::min(per_record, image.size() - offset);
    text += ":" + hex_byte(static_cast<std::uint8_t>(count)) + hex_byte(static_cast<std::uint8_t>(address >> 8)) +
            hex_byte(static_cast<std::uint8_t>(address)) + "00";
    for (std::size_t k = 0; k < count; ++k) text += hex_byte(image[offset + k]);
    text += "00" + eol;  // the checksum is not read
  }
  return text + ":00000001FF" + eol;
}

void round_trip(ByteView image) {
  if (image.size() < 2) return;
  const std::uint32_t base = static_cast<std::uint32_t>(image[0]) << 12 | image[1];
  const std::size_t per_record = 1 + image[1] % 32;
  const ByteView body = image.subspan(2);
  if (body.empty()) return;
  const std::string text = hex_of(body, base, image[0] & 1, per_record);
  check(is_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  RunState state;
  const Bytes uf2 = convert_from_hex_to_uf2(text, state);
  check(state.appstartaddr == base);
  check_blocks(uf2, 0);
  // Page by page the payloads hold the image at its addresses, zero elsewhere.
  const std::uint32_t first_page = base & ~0xFFu;
  check(uf2.size() / UF2_BLOCK_SIZE == (base + body.size() - first_page + 255) / 256);
  for (std::size_t n = 0; n < uf2.size() / UF2_BLOCK_SIZE; ++n) {
    const std::uint8_t* block = uf2.data() + n * UF2_BLOCK_SIZE;
    check(get_le32(block + 12) == first_page + n * UF2_PAGE_SIZE);
    for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i) {
      const std::int64_t at = std::int64_t{first_page} + static_cast<std::int64_t>(n * UF2_PAGE_SIZE + i) - base;
      const std::uint8_t expected = at >= 0 && at < static_cast<std::int64_t>(body.size()) ? body[static_cast<std::size_t>(at)] : 0;
      check(block[UF2_HEADER_SIZE + i] == expected);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  convert_arbitrary(input);
  round_trip(input);
  return 0;
}
