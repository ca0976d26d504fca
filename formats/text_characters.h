// Small helpers for reading text: the text formats (Intel HEX, S-record), and
// the numbers of the command line and the Windows disk query's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/error.h>

namespace uf2kit {

// The end-of-file mark that DOS-era tools append to a text.
inline constexpr std::uint8_t CTRL_Z = 0x1A;

// A character as a message names it: 'G', space, tab, CR, or byte 0x07.
inline std::string character_name(std::uint8_t c) {
  if (c == ' ') return "space";
  if (c == '\r') return "CR";
  if (c == '\t') return "tab";
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02x", c);
  return text;
}

// True for the hexadecimal digits 0-9, a-f and A-F.
inline bool is_hex_digit(std::uint8_t c) {
  const auto digit = static_cast<std::uint8_t>(c - '0');
  const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');  // 'A'-'F' and 'a'-'f'
  return digit < 10 || letter < 6;
}
inline bool is_hex_digit(char c) { return is_hex_digit(static_cast<std::uint8_t>(c)); }

// The value of a hexadecimal digit: its low four bits, plus 9 for a letter
// (bit 6 set) in either case; meaningless for other characters. Arithmetic
// alone, so that loops over many digits become vector code.
inline std::uint8_t hex_digit_value(std::uint8_t c) {
  return static_cast<std::uint8_t>((c & 0x0F) + 9 * (c >> 6));
}

// Refuses the record on line `line` of a text input: `kind` leads the
// library's message ("Malformed HEX record at line 3: checksum ..."), and
// `why` follows the input's name and line where the program knows the name
// ("bad.hex:3: checksum ..."), led by `kind` too when the kind is itself the
// fault ("Unsupported extended segment address: 0x800 does not ..."). Every
// refusal of a record goes through here, so that each carries its line the
// same way.
enum class KindInReason { no, yes };
[[noreturn]] inline void refuse_record(const std::string& kind, std::size_t line,
                                       const std::string& why,
                                       KindInReason kind_in_reason = KindInReason::no) {
  throw InputError(kind + " at line " + std::to_string(line) + ": " + why, line,
                   kind_in_reason == KindInReason::yes ? kind + ": " + why : why);
}

// The white space of C's isspace in the "C" locale: space, tab, CR, LF,
// vertical tab and form feed.
inline bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// `text` without white space at either end.
inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

struct TextPosition {
  std::size_t line;    // from 1
  std::size_t column;  // from 1
};

// Where byte `offset` of `text` stands, counting lines by their line feeds.
inline TextPosition position_of(ByteView text, std::size_t offset) {
  TextPosition at{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace uf2kit
