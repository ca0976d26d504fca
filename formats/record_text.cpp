/*
 * Trims an input to its record text, finds the first line with content, and refuses record text
 * stored as UTF-16. That check decodes only the start of the input, takes its first content line
 * and asks is_hex and is_srec about it.
 */
#include "formats/record_text.h"

#include <cstdint>
#include <string>

#include <uf2kit/error.h>
#include <uf2kit/format.h>
#include <uf2kit/hex.h>
#include <uf2kit/srec.h>

namespace uf2kit {

namespace {

constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

// The most of a UTF-16 text decoded to find its first record.
constexpr std::size_t UTF16_LOOK = 4096;

}  // namespace

std::string_view record_text(std::string_view input) {
  if (input.starts_with(UTF8_MARK)) input.remove_prefix(UTF8_MARK.size());
  // NUL bytes before the last other byte stay; an input of NULs alone gives an empty view.
  const std::size_t end = input.find_last_not_of('\0');
  return input.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

ByteView record_text(ByteView input) { return bytes_of(record_text(text_of(input))); }

std::string_view first_content_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    for (const char c : line)
      if (!is_line_blank(c)) return line;
    start = end + 1;
  }
  return {};
}

bool is_utf16_record_text(ByteView input) {
  bool big_endian = false;
  std::size_t at = 0;
  if (input.size() >= 2 && input[0] == 0xFF && input[1] == 0xFE) {
    at = 2;
  } else if (input.size() >= 2 && input[0] == 0xFE && input[1] == 0xFF) {
    big_endian = true;
    at = 2;
  } else if (input.size() >= 2 && input[0] == 0 && input[1] != 0) {
    // Without a mark, the zero half of the first ASCII character tells the byte order: 00 3A is
    // big-endian, 3A 00 little-endian.
    big_endian = true;
  } else if (input.size() < 2 || input[0] == 0 || input[1] != 0) {
    return false;
  }
  // Its start as ASCII text: a character beyond ASCII ends what is looked at.
  std::string text;
  // The limit counts decoded characters, so up to 8192 bytes after any mark are looked at; an odd
  // last byte is left out.
  for (; at + 1 < input.size() && text.size() < UTF16_LOOK; at += 2) {
    const unsigned unit =
        big_endian ? input[at] << 8 | input[at + 1] : input[at + 1] << 8 | input[at];
    if (unit == 0 || unit > 0x7E) break;
    text += static_cast<char>(unit);
  }
  // Only the first line counts: the rest was not decoded whole.
  const std::string_view line = first_content_line(text);
  if (line.empty()) return false;
  std::string first(line);
  // first_content_line leaves the line feed out, so it is put back before the record checks.
  first += '\n';
  return is_hex(bytes_of(first)) || is_srec(bytes_of(first));
}

void refuse_utf16_text(ByteView input) {
  if (is_utf16_record_text(input))
    throw ConversionError("The input is UTF-16 text; save it as ASCII or UTF-8");
}

}  // namespace uf2kit
