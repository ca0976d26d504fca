#include "formats/carray.h"

#include <cstring>

namespace uf2kit {

namespace {

constexpr std::size_t ENTRY_SIZE = 6;  // "0x%02x, "
constexpr std::size_t ENTRIES_PER_LINE = 16;
constexpr std::string_view CARRAY_FOOTER = "\n};\n";

}  // namespace

std::string convert_to_carray(ByteView file_content) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  const std::size_t n = file_content.size();
  const std::size_t lines = (n + ENTRIES_PER_LINE - 1) / ENTRIES_PER_LINE;

  // The exact size is known up front, so the text is written straight into place.
  std::string text(CARRAY_HEADER.size() + ENTRY_SIZE * n + lines + CARRAY_FOOTER.size(), '\0');
  char* out = text.data();
  std::memcpy(out, CARRAY_HEADER.data(), CARRAY_HEADER.size());
  out += CARRAY_HEADER.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i % ENTRIES_PER_LINE == 0) *out++ = '\n';
    const std::uint8_t byte = file_content[i];
    out[0] = '0';
    out[1] = 'x';
    out[2] = hex_digits[byte >> 4];
    out[3] = hex_digits[byte & 0xF];
    out[4] = ',';
    out[5] = ' ';
    out += ENTRY_SIZE;
  }
  std::memcpy(out, CARRAY_FOOTER.data(), CARRAY_FOOTER.size());
  return text;
}

}  // namespace uf2kit
