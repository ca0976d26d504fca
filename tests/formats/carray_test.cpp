/*
 * Compares the C array text from convert_to_carray with text spelled out or built here, character
 * for character. The same conversion then serves as the measure for carray_size, which has to give
 * the text's length from the byte count and name alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <uf2kit/carray.h>

namespace uf2kit {
namespace {

const std::string HEADER = "const unsigned char bindata[] __attribute__((aligned(16))) = {";

TEST(CArray, SmallInputsGiveExactlyThisText) {
  EXPECT_EQ(convert_to_carray({}), HEADER + "\n};\n");
  const Bytes three{0x00, 0x10, 0xFF};
  EXPECT_EQ(convert_to_carray(three), HEADER + "\n0x00, 0x10, 0xff, \n};\n");

  // One byte more than a line of sixteen holds; the last value is 16 * 15 = 240, 0xf0. The
  // expected lines keep the space after their last comma.
  Bytes seventeen(17);
  for (std::size_t i = 0; i < seventeen.size(); ++i)
    seventeen[i] = static_cast<std::uint8_t>(i * 15);
  EXPECT_EQ(convert_to_carray(seventeen),
            HEADER +
                "\n0x00, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, "
                "0xc3, 0xd2, 0xe1, "
                "\n0xf0, "
                "\n};\n");
}

TEST(CArray, EveryByteValueIsTwoLowerCaseDigits) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = convert_to_carray(all);
  std::string expected = HEADER;
  // An entry takes six characters and the closing NUL, seven in all.
  char entry[8];
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The line break comes before each group of sixteen, so a full last line is not followed by an
    // empty one.
    if (i % 16 == 0) expected += '\n';
    std::snprintf(entry, sizeof entry, "0x%02x, ", static_cast<unsigned>(i));
    expected += entry;
  }
  expected += "\n};\n";
  EXPECT_EQ(text, expected);
}

TEST(CArray, ANameReplacesBindataAndNothingElse) {
  const Bytes three{0x00, 0x10, 0xFF};
  EXPECT_EQ(convert_to_carray(three, "blink_image"),
            "const unsigned char blink_image[] __attribute__((aligned(16))) = {"
            "\n0x00, 0x10, 0xff, \n};\n");
  EXPECT_EQ(carray_header("x"), "const unsigned char x[] __attribute__((aligned(16))) = {");
}

TEST(CArray, TheAnnouncedSizeIsTheLengthOfTheText) {
  // The sizes a user can check by hand: 66, 73, 163 and 170.
  EXPECT_EQ(carray_size(0), 66u);
  // The frame is 66 characters, a byte adds six and each line started adds one: 66 + 6 + 1 = 73,
  // and 17 bytes give 66 + 102 + 2 = 170.
  EXPECT_EQ(carray_size(1), 73u);
  EXPECT_EQ(carray_size(16), 163u);
  EXPECT_EQ(carray_size(17), 170u);
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 65537u}) {
    EXPECT_EQ(carray_size(n), convert_to_carray(Bytes(n, 0xAB)).size()) << n;
    EXPECT_EQ(carray_size(n, "a"), convert_to_carray(Bytes(n, 0xAB), "a").size()) << n;
  }
}

}  // namespace
}  // namespace uf2kit
