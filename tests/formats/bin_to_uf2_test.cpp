#include "formats/bin_to_uf2.h"

#include <gtest/gtest.h>

#include "formats/uf2.h"

namespace uf2kit {
namespace {

Bytes counting_bytes(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return data;
}

std::uint32_t word(const Bytes& uf2, std::size_t block, std::size_t offset) {
  return get_le32(uf2.data() + block * 512 + offset);
}

TEST(BinToUf2, EmptyImageGivesNoBlocks) {
  EXPECT_TRUE(convert_to_uf2({}, RunState{}).empty());
}

TEST(BinToUf2, PagesAreCutAt256AndTheLastIsZeroPadded) {
  struct Case {
    std::size_t length;
    std::size_t blocks;
  };
  for (const Case c : {Case{1, 1}, Case{255, 1}, Case{256, 1}, Case{257, 2}, Case{1000, 4}}) {
    const Bytes image = counting_bytes(c.length);
    const Bytes uf2 = convert_to_uf2(image, RunState{});
    ASSERT_EQ(uf2.size(), 512 * c.blocks) << c.length;
    for (std::size_t b = 0; b < c.blocks; ++b) {
      EXPECT_EQ(word(uf2, b, 12), 0x2000 + 256 * b);
      EXPECT_EQ(word(uf2, b, 16), 256u);
      EXPECT_EQ(word(uf2, b, 20), b);
      EXPECT_EQ(word(uf2, b, 24), c.blocks);
      for (std::size_t i = 0; i < 256; ++i) {
        const std::size_t at = b * 256 + i;
        ASSERT_EQ(uf2[b * 512 + 32 + i], at < c.length ? image[at] : 0) << c.length << " " << at;
      }
    }
  }
}

TEST(BinToUf2, BaseIsNotAlignedAndFamilyIsCarried) {
  RunState state;
  state.appstartaddr = 1;
  state.familyid = 0x57755A57;
  const Bytes uf2 = convert_to_uf2(counting_bytes(600), state);
  ASSERT_EQ(uf2.size(), 3 * 512u);
  EXPECT_EQ(word(uf2, 0, 12), 1u);
  EXPECT_EQ(word(uf2, 1, 12), 257u);
  EXPECT_EQ(word(uf2, 2, 12), 513u);
  EXPECT_EQ(word(uf2, 2, 8), 0x2000u);
  EXPECT_EQ(word(uf2, 2, 28), 0x57755A57u);
}

TEST(BinToUf2, AnAddressPastThe32BitRangeFails) {
  RunState state;
  state.appstartaddr = 0xFFFFFF00;
  EXPECT_NO_THROW(convert_to_uf2(counting_bytes(256), state));
  EXPECT_THROW(convert_to_uf2(counting_bytes(257), state), ConversionError);
  state.appstartaddr = -256;
  EXPECT_THROW(convert_to_uf2(counting_bytes(1), state), ConversionError);
  EXPECT_NO_THROW(convert_to_uf2({}, state));
}

}  // namespace
}  // namespace uf2kit
