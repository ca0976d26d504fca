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

// The bytes of the digit pairs of a record, and their sum.
struct DecodedPairs {
  bool all_digits;   // false when a character of the pairs is no digit
  std::uint8_t sum;  // of every byte decoded, modulo 256
};

// Decodes `digits.size() / 2` pairs of hexadecimal digits into `out`, which
// has room for them; a lone last digit is left alone. Arithmetic alone,
// without a branch or a table per pair, so that the compiler turns the loop
// into vector code: the record readers go through a record again only when
// it holds a character that is no digit, to name it. A whole HEX -> UF2 run
// (4 MiB image, 11.8 MiB of text) took 168 million instructions with it and
// 261 million with a loop that stops at the first bad pair (counted by
// callgrind); S-record -> UF2 of a 64 MiB image 351 ms of processor time
// instead of 771.
inline DecodedPairs decode_digit_pairs(std::string_view digits, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(digits.data());
  std::uint8_t all_digits = 1;  // a byte, not a bool: that keeps the loop in vector code
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < digits.size() / 2; ++i) {
    const std::uint8_t high = in[2 * i];
    const std::uint8_t low = in[2 * i + 1];
    const bool high_is_digit = is_hex_digit(high);
    const bool low_is_digit = is_hex_digit(low);
    all_digits &= static_cast<std::uint8_t>(high_is_digit & low_is_digit);
    out[i] = static_cast<std::uint8_t>(hex_digit_value(high) << 4 | hex_digit_value(low));
    sum = static_cast<std::uint8_t>(sum + out[i]);
  }
  return {all_digits != 0, sum};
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
