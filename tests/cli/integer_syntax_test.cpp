/*
 * Pins down which spellings parse_integer reads, which it refuses by returning nothing, and how it
 * reports a number that is well formed but too large for 64 bits.
 */
#include "cli/integer_syntax.h"

#include <gtest/gtest.h>

namespace uf2kit {
namespace {

// The last two cases are the exact limits, which must not be marked out of range.
TEST(IntegerSyntax, AcceptedForms) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8192", 8192},
      {"0x2000", 0x2000},
      {"0X2000", 0x2000},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"0", 0},
      {"00", 0},
      {"0_0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-5", -5},
      {"  42\t\n", 42},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0xdead_BEEF", 0xDEADBEEF},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, value] : cases) {
    const auto parsed = parse_integer(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->value, value) << text;
    EXPECT_FALSE(parsed->out_of_range) << text;
  }
}

// Leading zeros pass only when the whole number is zero: "00" is read above, "010" is not. An
// underscore needs a digit or base prefix before it and a digit after it.
TEST(IntegerSyntax, RefusedForms) {
  for (const char* text : {"",    " ",     "010",  "0_1",  "1__0", "1_",  "_1",     "0x",
                           "0x_", "0x__1", "0x1_", "0_x1", "0b2",  "0o8", "0xg",    "1.5",
                           "1e3", "--1",   "+-1",  "- 1",  "0x 1", "12a", "samd51", "1 2"}) {
    EXPECT_FALSE(parse_integer(text)) << '"' << text << '"';
  }
}

TEST(IntegerSyntax, NumbersBeyond64BitsAreMarkedAndClamped) {
  const auto big = parse_integer("0x1_0000_0000_0000_0000");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->out_of_range);
  EXPECT_EQ(big->value, INT64_MAX);
  const auto small = parse_integer("-9223372036854775809");
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->out_of_range);
  EXPECT_EQ(small->value, INT64_MIN);
  // One more than INT64_MAX, the smallest positive number that is marked.
  EXPECT_TRUE(parse_integer("9223372036854775808")->out_of_range);
}

}  // namespace
}  // namespace uf2kit
