/*
 * Checks the low-level pieces of the UF2 format: the block encoder, the recognition of a file by
 * its magics, the table of family names and the hex formatter. Expected values are written out as
 * literals, so a wrong constant in the library cannot confirm itself. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include "formats/block_encoding.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

using test::word_at;

// One block from the encoder both UF2 writers share, written over a buffer
// of 0xEE so that any byte the encoder forgets to write shows.
std::array<std::uint8_t, 512> encode(std::uint32_t address, std::optional<std::uint32_t> familyid) {
  // 0xA5 differs from both the 0xEE underneath and the zero fill, so the edges of the payload
  // show. The 3 and 7 passed below are the block number and the total, and come back in words 5
  // and 6.
  std::array<std::uint8_t, 256> payload;
  payload.fill(0xA5);
  std::array<std::uint8_t, 512> block;
  block.fill(0xEE);
  encode_block(block.data(), address, payload.data(), 3, 7, familyid);
  return block;
}

TEST(BlockEncoding, HeaderWordsPayloadFillAndMagicsAreExact) {
  const auto block = encode(0x2000, std::nullopt);
  const std::array<std::uint32_t, 8> expected{0x0A324655, 0x9E5D5157, 0, 0x2000, 256, 3, 7, 0};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(word_at(block, 4 * i), expected[i]) << i;
  // Compares raw bytes as well, so the little-endian order is checked without relying on word_at.
  const std::array<std::uint8_t, 8> start{0x55, 0x46, 0x32, 0x0A, 0x57, 0x51, 0x5D, 0x9E};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), block.begin()));
  // The header takes 32 bytes and the payload 256, so zeros run from 288 up to the end magic at
  // 508.
  for (std::size_t i = 32; i < 288; ++i) ASSERT_EQ(block[i], 0xA5) << i;
  for (std::size_t i = 288; i < 508; ++i) ASSERT_EQ(block[i], 0) << i;
  const std::array<std::uint8_t, 4> end{0x30, 0x6F, 0xB1, 0x0A};
  EXPECT_TRUE(std::equal(end.begin(), end.end(), block.begin() + 508));
}

TEST(BlockEncoding, AFamilySetsTheFamilyFlagAndField) {
  const auto with_family = encode(0xFFFFFFFF, 0x55114460);
  EXPECT_EQ(word_at(with_family, 8), 0x00002000u);
  EXPECT_EQ(word_at(with_family, 12), 0xFFFFFFFFu);
  EXPECT_EQ(word_at(with_family, 28), 0x55114460u);
  // Family 0 given explicitly is still a family: the flag says so.
  const auto zero_family = encode(0, 0);
  EXPECT_EQ(word_at(zero_family, 8), 0x00002000u);
  EXPECT_EQ(word_at(zero_family, 28), 0u);
}

TEST(IsUf2, LooksOnlyAtTheTwoStartMagics) {
  const Bytes magics{0x55, 0x46, 0x32, 0x0A, 0x57, 0x51, 0x5D, 0x9E};
  EXPECT_TRUE(is_uf2(magics));
  Bytes longer = magics;
  // 700 is not a multiple of 512 and the filler is no valid header, yet neither matters.
  longer.resize(700, 0x11);
  EXPECT_TRUE(is_uf2(longer));
  EXPECT_FALSE(is_uf2(Bytes(magics.begin(), magics.begin() + 7)));
  EXPECT_FALSE(is_uf2(Bytes{}));
  Bytes wrong_second = magics;
  // Changing the last byte of the second magic, and below the first byte of the first, shows that
  // the comparison reaches both ends.
  wrong_second[7] = 0x9F;
  EXPECT_FALSE(is_uf2(wrong_second));
  Bytes wrong_first = magics;
  wrong_first[0] = 0x54;
  EXPECT_FALSE(is_uf2(wrong_first));
}

TEST(Families, NamesMatchInAnyCaseAndNothingElseMatches) {
  EXPECT_EQ(family_by_name("ATMEGA32"), 0x16573617u);
  EXPECT_EQ(family_by_name("atmega32"), 0x16573617u);
  EXPECT_EQ(family_by_name("SamD51"), 0x55114460u);
  EXPECT_EQ(family_by_name("nrf52"), 0x1B57745Fu);
  // Near misses: a name must match whole, without trimming, and a number is not parsed as a name.
  for (const char* name : {"SAMD5", "SAMD511", " SAMD51", "SAMD51 ", "", "0x55114460", "SAMD51\n"})
    EXPECT_EQ(family_by_name(name), std::nullopt) << '"' << name << '"';
  // Every name in the table, in lower case, finds its own entry.
  for (const Family& family : families) {
    std::string lower(family.name);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(family_by_name(lower), family.id) << family.name;
    // Looking up in both directions also fails if two entries share an id or a name.
    EXPECT_EQ(family_name(family.id), family.name);
  }
  EXPECT_EQ(family_name(0), std::nullopt);
  EXPECT_EQ(family_name(0x55114461), std::nullopt);
}

TEST(FormatHex, SignStandsBeforeThePrefix) {
  EXPECT_EQ(format_hex(0x2000), "0x2000");
  EXPECT_EQ(format_hex(0), "0x0");
  EXPECT_EQ(format_hex(-5), "-0x5");
  EXPECT_EQ(format_hex(0xFFFFFFFF), "0xffffffff");
  // The magnitude 2^63 does not fit in a signed 64-bit integer, so it cannot come from negating
  // the value in that type.
  EXPECT_EQ(format_hex(INT64_MIN), "-0x8000000000000000");
  EXPECT_EQ(format_hex(UINT64_MAX), "0xffffffffffffffff");
  EXPECT_EQ(format_hex(std::uint32_t{0x2000}, 8), "0x00002000");
  // std::uint8_t is a character type and must still be printed as a number.
  EXPECT_EQ(format_hex(std::uint8_t{0x4f}), "0x4f");
  // The width counts digits only, not the sign or the prefix.
  EXPECT_EQ(format_hex(-5, 4), "-0x0005");
  EXPECT_EQ(format_hex(0x123456789, 8), "0x123456789");  // padding never cuts digits
}

}  // namespace
}  // namespace uf2kit
