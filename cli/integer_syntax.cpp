/*
 * Parses an integer in one pass over the text, after taking off white space, sign and prefix in
 * that order. The magnitude is built unsigned, up to 2^63, and gets its sign only at the end, so
 * the lowest signed value needs no wider type. Malformed text gives nothing, while a well-formed
 * number that is too large gives a clamped value with its flag set.
 */
#include "cli/integer_syntax.h"

#include <limits>

#include "formats/text_characters.h"

namespace uf2kit {

namespace {

int digit_in_radix(char c, int radix) {
  // 99 is above every radix used, so a character that is no digit or letter ends as -1, as does
  // '8' in octal.
  int value = 99;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'z')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    value = c - 'A' + 10;
  return value < radix ? value : -1;
}

// Any result but 10 means that two prefix characters are there to be removed.
int radix_of_prefix(std::string_view text) {
  if (text.size() < 2 || text[0] != '0') return 10;
  switch (text[1]) {
    case 'x':
    case 'X': return 16;
    case 'o':
    case 'O': return 8;
    case 'b':
    case 'B': return 2;
    default: return 10;
  }
}

}  // namespace

std::optional<ParsedInteger> parse_integer(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const int radix = radix_of_prefix(text);
  if (radix != 10) {
    text.remove_prefix(2);
    if (!text.empty() && text.front() == '_') text.remove_prefix(1);  // 0x_1F
  }
  // Refuses a bare sign or prefix, such as "-" or "0x_".
  if (text.empty()) return std::nullopt;

  // Accumulate the magnitude; anything past 2^63 only needs to be known as too big.
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool too_big = false;
  bool previous_was_digit = false;
  for (const char c : text) {
    if (c == '_') {
      if (!previous_was_digit) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    const int digit = digit_in_radix(c, radix);
    // Checked even once the number is too big, so a long malformed text is still refused, not
    // clamped.
    if (digit < 0) return std::nullopt;
    if (!too_big) {
      // Tests before multiplying, so nothing overflows: in decimal, 922337203685477580 may take an
      // 8, which makes exactly 2^63, but not a 9.
      if (magnitude >
          (LIMIT - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(radix))
        too_big = true;
      else
        magnitude =
            magnitude * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    previous_was_digit = true;
  }
  if (!previous_was_digit) return std::nullopt;  // trailing underscore
  // 010 is refused as decimal; 0 and 00 are zero.
  if (radix == 10 && text.front() == '0' && magnitude != 0) return std::nullopt;

  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  if (too_big) return ParsedInteger{negative ? MIN : MAX, true};
  if (negative) {
    // 2^63 has no positive signed form to negate, so the minimum is returned directly.
    if (magnitude == LIMIT) return ParsedInteger{MIN, false};
    return ParsedInteger{-static_cast<std::int64_t>(magnitude), false};
  }
  if (magnitude == LIMIT) return ParsedInteger{MAX, true};
  return ParsedInteger{static_cast<std::int64_t>(magnitude), false};
}

}  // namespace uf2kit
