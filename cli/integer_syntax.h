// The integer syntax of numeric option values (--base, --family).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace uf2kit {

struct ParsedInteger {
  std::int64_t value;  // clamped to the signed 64-bit range when out_of_range
  bool out_of_range;   // the number does not fit a signed 64-bit integer
};

// Surrounding white space, an optional sign, then a decimal number or one
// with the prefix 0x, 0o or 0b (either case). Single underscores may stand
// between digits and after the prefix. A non-zero decimal number may not
// begin with 0. Nothing when the text is not such an integer.
std::optional<ParsedInteger> parse_integer(std::string_view text);

}  // namespace uf2kit
