#include <cstring>

#include "formats/piece_buffer.h"
#include <uf2kit/carray.h>

namespace uf2kit {

namespace {

constexpr std::size_t ENTRY_SIZE = 6;  // "0x%02x, "
constexpr std::size_t ENTRIES_PER_LINE = 16;
constexpr std::size_t LINE_SIZE =
    1 + ENTRY_SIZE * ENTRIES_PER_LINE;  // a line feed, then the entries
constexpr std::string_view CARRAY_FOOTER = "\n};\n";

}  // namespace

std::string carray_header(std::string_view name) {
  return "const unsigned char " + std::string(name) + "[] __attribute__((aligned(16))) = {";
}

std::uint64_t carray_size(std::uint64_t image_size, std::string_view name) {
  const std::uint64_t lines = (image_size + ENTRIES_PER_LINE - 1) / ENTRIES_PER_LINE;
  return carray_header(name).size() + ENTRY_SIZE * image_size + lines + CARRAY_FOOTER.size();
}

void write_carray(ByteView image, const ByteSink& sink, std::string_view name) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  PieceBuffer out(sink, carray_size(image.size(), name));
  out.append(bytes_of(carray_header(name)));
  for (std::size_t line = 0; line < image.size(); line += ENTRIES_PER_LINE) {
    const std::size_t entries = std::min(ENTRIES_PER_LINE, image.size() - line);
    char* text = reinterpret_cast<char*>(out.claim(1 + ENTRY_SIZE * entries));
    *text++ = '\n';
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint8_t byte = image[line + i];
      text[0] = '0';
      text[1] = 'x';
      text[2] = hex_digits[byte >> 4];
      text[3] = hex_digits[byte & 0xF];
      text[4] = ',';
      text[5] = ' ';
      text += ENTRY_SIZE;
    }
  }
  static_assert(LINE_SIZE <= PieceBuffer::SMALLEST_PIECE);  // each line is claimed whole
  out.append(bytes_of(CARRAY_FOOTER));
  out.flush();
}

std::string convert_to_carray(ByteView image, std::string_view name) {
  std::string text;
  text.reserve(static_cast<std::size_t>(carray_size(image.size(), name)));
  write_carray(
      image, [&text](ByteView piece) { text.append(text_of(piece)); }, name);
  return text;
}

}  // namespace uf2kit
