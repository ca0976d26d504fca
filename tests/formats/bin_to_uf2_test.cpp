/*
 * Converts small generated images with convert_to_uf2 and reads the blocks back from the resulting
 * bytes. Header words are fetched by block number and offset, and payload bytes are compared with
 * the image or with zero padding. Refusals are compared as whole messages, so the address named in
 * them is checked too.
 */
#include <gtest/gtest.h>

#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/error.h>

namespace uf2kit {
namespace {

using test::word_at;

// The factor 7 is odd, so 256 bytes in a row all differ and a payload shifted within its page
// cannot match. Values wrap: index 36 gives 253, index 37 gives 260, stored as 4.
Bytes counting_bytes(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return data;
}

std::uint32_t word(const Bytes& uf2, std::size_t block, std::size_t offset) {
  return word_at(uf2, block * 512 + offset);
}

// The message a refused conversion stops with.
std::string refusal(std::size_t image_size, std::uint32_t appstartaddr) {
  try {
    convert_to_uf2(counting_bytes(image_size), Uf2Settings{appstartaddr, std::nullopt});
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST(BinToUf2, EmptyImageGivesNoBlocks) { EXPECT_TRUE(convert_to_uf2({}, Uf2Settings{}).empty()); }

TEST(BinToUf2, PagesAreCutAt256AndTheLastIsZeroPadded) {
  struct Case {
    std::size_t length;
    std::size_t blocks;
  };
  // 257 bytes need a second block with one image byte and 255 zeros; 1000 bytes leave 232 for the
  // fourth.
  for (const Case c : {Case{1, 1}, Case{255, 1}, Case{256, 1}, Case{257, 2}, Case{1000, 4}}) {
    const Bytes image = counting_bytes(c.length);
    const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
    ASSERT_EQ(uf2.size(), 512 * c.blocks) << c.length;
    EXPECT_EQ(uf2_size_of_image(c.length), uf2.size()) << c.length;
    for (std::size_t b = 0; b < c.blocks; ++b) {
      EXPECT_EQ(word(uf2, b, 8), 0u);
      EXPECT_EQ(word(uf2, b, 12), 0x2000 + 256 * b);
      EXPECT_EQ(word(uf2, b, 16), 256u);
      EXPECT_EQ(word(uf2, b, 20), b);
      EXPECT_EQ(word(uf2, b, 24), c.blocks);
      EXPECT_EQ(word(uf2, b, 28), 0u);
      for (std::size_t i = 0; i < 256; ++i) {
        const std::size_t at = b * 256 + i;
        ASSERT_EQ(uf2[b * 512 + 32 + i], at < c.length ? image[at] : 0) << c.length << " " << at;
      }
    }
  }
}

TEST(BinToUf2, BaseIsNotAlignedAndFamilyIsCarried) {
  // Pages count from the base as given: 1, then 257, then 513.
  const Bytes uf2 = convert_to_uf2(counting_bytes(600), Uf2Settings{1, 0x57755A57});
  ASSERT_EQ(uf2.size(), 3 * 512u);
  EXPECT_EQ(word(uf2, 0, 12), 1u);
  EXPECT_EQ(word(uf2, 1, 12), 257u);
  EXPECT_EQ(word(uf2, 2, 12), 513u);
  for (std::size_t b = 0; b < 3; ++b) {
    // Flag 0x2000 marks the word at offset 28 as a family ID.
    EXPECT_EQ(word(uf2, b, 8), 0x2000u);
    EXPECT_EQ(word(uf2, b, 28), 0x57755A57u);
  }
}

TEST(BinToUf2, TheFirstBlockPastThe32BitRangeIsNamed) {
  EXPECT_EQ(refusal(256, 0xFFFFFF00), "(no refusal)");  // the last block starts at the top page
  EXPECT_EQ(refusal(257, 0xFFFFFF00), "Target address 0x100000000 does not fit in 32 bits");
  EXPECT_EQ(refusal(256, 0xFFFFFFFF), "(no refusal)");  // only the block's address must fit
  // The third block is the first too high: 0xFFFFFE01 + 512 = 0x100000001.
  EXPECT_EQ(refusal(513, 0xFFFFFE01), "Target address 0x100000001 does not fit in 32 bits");
  EXPECT_EQ(refusal(3000, 0xFFFFFFFF), "Target address 0x1000000ff does not fit in 32 bits");
  EXPECT_EQ(refusal(0, 0xFFFFFFFF), "(no refusal)");  // no block, no address
}

}  // namespace
}  // namespace uf2kit
