#include "formats/uf2.h"

#include <gtest/gtest.h>

#include <array>

#include "formats/run_state.h"

namespace uf2kit {
namespace {

std::array<std::uint8_t, 512> encode(std::int64_t address, std::int64_t familyid,
                                     std::uint8_t fill = 0xA5) {
  std::array<std::uint8_t, 256> payload;
  payload.fill(fill);
  std::array<std::uint8_t, 512> block;
  block.fill(0xEE);  // shows any byte the encoder forgets to write
  encode_block(block.data(), address, payload.data(), 3, 7, familyid);
  return block;
}

std::uint32_t word(const std::array<std::uint8_t, 512>& block, std::size_t offset) {
  return get_le32(block.data() + offset);
}

TEST(BlockEncoding, HeaderWordsPayloadFillAndMagicsAreExact) {
  const auto block = encode(0x2000, 0);
  const std::array<std::uint32_t, 8> expected{0x0A324655, 0x9E5D5157, 0, 0x2000, 256, 3, 7, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(word(block, 4 * i), expected[i]) << i;
  const std::array<std::uint8_t, 8> start{0x55, 0x46, 0x32, 0x0A, 0x57, 0x51, 0x5D, 0x9E};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), block.begin()));
  for (std::size_t i = 32; i < 288; ++i) ASSERT_EQ(block[i], 0xA5) << i;
  for (std::size_t i = 288; i < 508; ++i) ASSERT_EQ(block[i], 0) << i;
  const std::array<std::uint8_t, 4> end{0x30, 0x6F, 0xB1, 0x0A};
  EXPECT_TRUE(std::equal(end.begin(), end.end(), block.begin() + 508));
}

TEST(BlockEncoding, FamilySetsTheFamilyFlagAndField) {
  const auto block = encode(0, 0x55114460);
  EXPECT_EQ(word(block, 8), 0x00002000u);
  EXPECT_EQ(word(block, 28), 0x55114460u);
}

TEST(BlockEncoding, ValuesOutsideUnsigned32BitsAreRefused) {
  EXPECT_NO_THROW(encode(0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_THROW(encode(0x100000000, 0), ConversionError);
  EXPECT_THROW(encode(-1, 0), ConversionError);
  EXPECT_THROW(encode(0, -1), ConversionError);
  EXPECT_THROW(encode(0, 0x100000000), ConversionError);
}

TEST(IsUf2, LooksOnlyAtTheTwoStartMagics) {
  const Bytes magics{0x55, 0x46, 0x32, 0x0A, 0x57, 0x51, 0x5D, 0x9E};
  EXPECT_TRUE(is_uf2(magics));
  Bytes longer = magics;
  longer.resize(700, 0x11);
  EXPECT_TRUE(is_uf2(longer));
  EXPECT_FALSE(is_uf2(Bytes(magics.begin(), magics.begin() + 7)));
  EXPECT_FALSE(is_uf2(Bytes{}));
  Bytes wrong_second = magics;
  wrong_second[7] = 0x9F;
  EXPECT_FALSE(is_uf2(wrong_second));
}

TEST(Families, NamesMatchInAnyCaseInTableOrder) {
  EXPECT_EQ(family_by_name("ATMEGA32"), 0x16573617u);
  EXPECT_EQ(family_by_name("atmega32"), 0x16573617u);
  EXPECT_EQ(family_by_name("SamD51"), 0x55114460u);
  EXPECT_EQ(family_by_name("SAMD5"), std::nullopt);
  EXPECT_EQ(family_by_name(" SAMD51"), std::nullopt);
  EXPECT_EQ(families.front().name, "SAMD21");
  EXPECT_EQ(families.back().name, "ATMEGA32");
}

TEST(FormatHex, SignStandsBeforeThePrefix) {
  EXPECT_EQ(format_hex(0x2000), "0x2000");
  EXPECT_EQ(format_hex(0), "0x0");
  EXPECT_EQ(format_hex(-5), "-0x5");
  EXPECT_EQ(format_hex(INT64_MIN), "-0x8000000000000000");
}

}  // namespace
}  // namespace uf2kit
