#include "formats/carray.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace uf2kit {
namespace {

const std::string HEADER = "const unsigned char bindata[] __attribute__((aligned(16))) = {";

TEST(CArray, HeaderIs62Characters) { EXPECT_EQ(HEADER.size(), 62u); }

TEST(CArray, SmallInputsGiveExactlyThisText) {
  EXPECT_EQ(convert_to_carray({}), HEADER + "\n};\n");
  const Bytes three{0x00, 0x10, 0xFF};
  EXPECT_EQ(convert_to_carray(three), HEADER + "\n0x00, 0x10, 0xff, \n};\n");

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
  char entry[8];
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i % 16 == 0) expected += '\n';
    std::snprintf(entry, sizeof entry, "0x%02x, ", static_cast<unsigned>(i));
    expected += entry;
  }
  expected += "\n};\n";
  EXPECT_EQ(text, expected);
}

TEST(CArray, SizeIsHeaderPlusSixPerBytePlusOneLineFeedPerGroupPlusFooter) {
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 65537u}) {
    const std::size_t groups = (n + 15) / 16;
    EXPECT_EQ(convert_to_carray(Bytes(n, 0xAB)).size(), 62 + 6 * n + groups + 4) << n;
  }
  EXPECT_EQ(convert_to_carray(Bytes(1)).size(), 73u);
  EXPECT_EQ(convert_to_carray(Bytes(16)).size(), 163u);
  EXPECT_EQ(convert_to_carray(Bytes(17)).size(), 170u);
}

}  // namespace
}  // namespace uf2kit
