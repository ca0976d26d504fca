/*
 * Pins down how a UF2 file is turned back into a flat image: which blocks are taken, how gaps are
 * filled and which message a refused file gives. Most inputs are lists of hand-made blocks,
 * encoded by the model in the test support, so header fields can hold values the real encoder
 * would not write. The reader keeps a current address, the end of the last taken block, and
 * measures the next block against it; many of the tests probe that address at its edges. The last
 * test goes through the real encoder and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {
namespace {

using test::HandMadeBlock;
using test::uf2_of;

struct Unpacked {
  Bytes image;
  std::optional<std::uint32_t> start;
  std::vector<std::string> notices;
};

// Collects the notices as strings of its own, so that they remain after the callback's view is
// gone.
Unpacked unpack(const Bytes& uf2) {
  std::vector<std::string> notices;
  UnpackedImage unpacked =
      convert_from_uf2(uf2, [&](std::string_view line) { notices.emplace_back(line); });
  return {std::move(unpacked.image), unpacked.start_address, std::move(notices)};
}

// The message a refused input stops with.
std::string refusal(const Bytes& uf2) {
  try {
    unpack(uf2);
  } catch (const ConversionError& e) {
    return e.what();
  }
  // Matches no real message, so an input that is wrongly accepted fails the comparison.
  return "(no refusal)";
}

Bytes run_of(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

TEST(Uf2ToBin, PayloadsAreJoinedAndGapsZeroFilled) {
  // The addresses follow on exactly: 0x1000 + 256 = 0x1100, and 0x1100 + 100 = 0x1164.
  const Unpacked back_to_back = unpack(uf2_of({{.address = 0x1000, .size = 256, .fill = 1},
                                               {.address = 0x1100, .size = 100, .fill = 2},
                                               {.address = 0x1164, .size = 4, .fill = 3}}));
  EXPECT_EQ(back_to_back.image, test::joined({run_of(256, 1), run_of(100, 2), run_of(4, 3)}));
  EXPECT_EQ(back_to_back.start, 0x1000u);
  EXPECT_TRUE(back_to_back.notices.empty());

  const Unpacked gap = unpack(uf2_of(
      {{.address = 0, .size = 256, .fill = 1}, {.address = 256 + 512, .size = 8, .fill = 2}}));
  EXPECT_EQ(gap.image, test::joined({run_of(256, 1), run_of(512, 0), run_of(8, 2)}));
  EXPECT_EQ(gap.start, 0u);
}

TEST(Uf2ToBin, OddStartAddressAndOddSizesAreTakenWhenTheGapIsWhole) {
  // The first block ends at 0x2001 + 3 = 0x2004, leaving 4 bytes to 0x2008. The multiple-of-4 rule
  // applies to the gap, not to addresses or sizes.
  const Unpacked u = unpack(uf2_of(
      {{.address = 0x2001, .size = 3, .fill = 7}, {.address = 0x2008, .size = 1, .fill = 8}}));
  EXPECT_EQ(u.start, 0x2001u);
  EXPECT_EQ(u.image, test::joined({run_of(3, 7), run_of(4, 0), run_of(1, 8)}));
}

TEST(Uf2ToBin, FieldsTheReaderDoesNotLookAtChangeNothing) {
  // The end magic is wrong in the first block, the families differ, and the second block sets
  // every flag bit except the lowest, the only one that makes the reader pass a block over.
  const Unpacked u = unpack(uf2_of(
      {{.address = 0, .size = 4, .flags = 0x2000, .family = 0x55114460, .fill = 1, .magic_end = 0},
       {.address = 4, .size = 4, .flags = 0xFFFFFFFE, .family = 0x1B57745F, .fill = 2}}));
  EXPECT_EQ(u.image, test::joined({run_of(4, 1), run_of(4, 2)}));
}

TEST(Uf2ToBin, BadMagicIsSkippedWithANoticeAndMeasuresFromTheLastTakenBlock) {
  // One skipped block has a wrong first magic, the other a wrong second. Their address 0 would be
  // out of order if they counted; as they don't, 0x110 follows directly on 0x100 + 16.
  const Unpacked u = unpack(uf2_of({{.address = 0x100, .size = 16, .fill = 1},
                                    {.address = 0, .fill = 9, .magic0 = 0},
                                    {.address = 0, .fill = 9, .magic1 = UF2_MAGIC_START0},
                                    {.address = 0x110, .size = 16, .fill = 2}}));
  EXPECT_EQ(u.notices, (std::vector<std::string>{"Skipping block at 512; bad magic",
                                                 "Skipping block at 1024; bad magic"}));
  EXPECT_EQ(u.image, test::joined({run_of(16, 1), run_of(16, 2)}));
  EXPECT_EQ(u.start, 0x100u);
}

TEST(Uf2ToBin, NotMainFlashBlocksArePassedOverSilentlyWithoutTheSizeTest) {
  // The first block would break the size limit and set the start to 0x9000 if it were examined.
  // The third would be out of order at address 0.
  const Unpacked u = unpack(uf2_of({{.address = 0x9000, .size = 100000, .flags = 1, .fill = 9},
                                    {.address = 0x4000, .size = 8, .fill = 1},
                                    {.address = 0, .size = 8, .flags = 0x2001, .fill = 9},
                                    {.address = 0x4008, .size = 8, .fill = 2}}));
  EXPECT_TRUE(u.notices.empty());
  EXPECT_EQ(u.start, 0x4000u);
  EXPECT_EQ(u.image, test::joined({run_of(8, 1), run_of(8, 2)}));
}

TEST(Uf2ToBin, NothingTakenGivesNoStartAndAnEmptyImage) {
  // One byte short of a whole block, so there is nothing to read.
  Bytes short_file = uf2_of({{}});
  short_file.resize(511);
  const Bytes all_flagged = uf2_of({{.flags = 1}, {.flags = 1}});
  const Bytes all_bad = uf2_of({{.magic0 = 1}});
  for (const Bytes& input : {short_file, all_flagged, all_bad}) {
    const Unpacked u = unpack(input);
    EXPECT_TRUE(u.image.empty());
    EXPECT_EQ(u.start, std::nullopt);
  }
}

TEST(Uf2ToBin, ATrailingPartialBlockIsIgnored) {
  Bytes input = uf2_of({{.address = 0, .size = 4, .fill = 1}});
  input.resize(600, 0x55);
  const Unpacked u = unpack(input);
  EXPECT_EQ(u.image, run_of(4, 1));
  EXPECT_TRUE(u.notices.empty());
}

TEST(Uf2ToBin, PayloadSizeLimitIs476) {
  // 476 is the room between the 32-byte header and the end magic at 508.
  EXPECT_EQ(unpack(uf2_of({{.address = 0, .size = 476, .fill = 4}})).image, run_of(476, 4));
  EXPECT_EQ(refusal(uf2_of({{.address = 0, .size = 4}, {.address = 4, .size = 477}})),
            "Invalid UF2 data size at 512");
  EXPECT_EQ(refusal(uf2_of({{.size = 0xFFFFFFFF}})), "Invalid UF2 data size at 0");
}

TEST(Uf2ToBin, EmptyPayloadsStillMoveTheCurrentAddress) {
  // The same block twice: refused with a payload, accepted without one.
  EXPECT_EQ(refusal(uf2_of({{.address = 0, .size = 4}, {.address = 0, .size = 4}})),
            "Block out of order at 512");
  // With no payload the current address stays at 0, and a block may start exactly there.
  EXPECT_EQ(unpack(uf2_of({{.address = 0, .size = 0}, {.address = 0, .size = 0}})).image, Bytes{});
  // A last empty block 256 past the end lengthens the image with zeros.
  const Unpacked u =
      unpack(uf2_of({{.address = 0, .size = 4, .fill = 1}, {.address = 260, .size = 0}}));
  // The gap from 4 to 260 is filled before the empty payload is added.
  EXPECT_EQ(u.image, test::joined({run_of(4, 1), run_of(256, 0)}));
}

TEST(Uf2ToBin, PaddingLimitIsExactly10MiB) {
  const Unpacked at_limit = unpack(uf2_of(
      {{.address = 0, .size = 4, .fill = 1}, {.address = 4 + 10485760, .size = 4, .fill = 2}}));
  // Stops here on a wrong size, because the lines below index into the image. They look at the
  // bytes on both sides of each edge instead of building a second 10 MiB image.
  ASSERT_EQ(at_limit.image.size(), 4 + 10485760 + 4u);
  EXPECT_EQ(at_limit.image[3], 1);
  EXPECT_EQ(at_limit.image[4], 0);
  EXPECT_EQ(at_limit.image[4 + 10485759], 0);
  EXPECT_EQ(at_limit.image[4 + 10485760], 2);
  // The gap is 10485764, one word over the limit, so the multiple-of-4 rule is not what refuses
  // it.
  EXPECT_EQ(refusal(uf2_of({{.address = 0, .size = 4}, {.address = 8 + 10485760, .size = 4}})),
            "More than 10M of padding needed at 512");
}

TEST(Uf2ToBin, NonWordGapIsRefused) {
  // The first block ends at 0x20FF, which leaves a gap of one byte.
  EXPECT_EQ(refusal(uf2_of({{.address = 0x2000, .size = 255}, {.address = 0x2100, .size = 256}})),
            "Non-word padding size at 512");
}

TEST(Uf2ToBin, TheFirstRuleBrokenDecidesTheMessage) {
  struct Case {
    const char* what;
    std::vector<HandMadeBlock> blocks;
    std::string message;
  };
  // The first three cases each break two rules at once and so fix the order of the tests: payload
  // size, block order, padding limit, then whole words. In the second, 0x101 is below the end at
  // 0x104 and also 3 bytes off. In the last, three blocks of 512 come before the refused one, so
  // the offset is 1536 although two of them were not taken.
  const std::vector<Case> cases = {
      {"oversized and out of order",
       {{.address = 0x100, .size = 4}, {.address = 0, .size = 477}},
       "Invalid UF2 data size at 512"},
      {"out of order and not a word",
       {{.address = 0x100, .size = 4}, {.address = 0x101, .size = 4}},
       "Block out of order at 512"},
      {"over 10 MiB and not a word",
       {{.address = 0, .size = 4}, {.address = 4 + 10485761, .size = 4}},
       "More than 10M of padding needed at 512"},
      {"stops at the first bad block",
       {{.address = 0, .size = 4}, {.address = 2, .size = 4}, {.address = 0, .size = 477}},
       "Block out of order at 512"},
      {"offset counts skipped blocks",
       {{.address = 0, .size = 4}, {.magic0 = 0}, {.flags = 1}, {.address = 0, .size = 4}},
       "Block out of order at 1536"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(uf2_of(c.blocks)), c.message) << c.what;
}

TEST(Uf2ToBin, AddressesDoNotWrapAt32Bits) {
  // A payload ending exactly at 2^32 leaves the current address there, so no
  // 32-bit address can follow, not even 0.
  const Unpacked top = unpack(uf2_of({{.address = 0xFFFFFF00, .size = 256, .fill = 3}}));
  EXPECT_EQ(top.start, 0xFFFFFF00u);
  EXPECT_EQ(top.image, run_of(256, 3));
  // If the current address wrapped to 0, a block at 0 would seem to follow on directly.
  for (const std::uint32_t next : {0xFFFFFFFCu, 0u}) {
    EXPECT_EQ(refusal(uf2_of({{.address = 0xFFFFFF00, .size = 256}, {.address = next, .size = 4}})),
              "Block out of order at 512")
        << next;
  }
  // The largest payload at the top address: the current address passes 2^32.
  EXPECT_EQ(
      refusal(uf2_of({{.address = 0xFFFFFFFF, .size = 476}, {.address = 0xFFFFFFFF, .size = 0}})),
      "Block out of order at 512");
  // A gap just under 10 MiB below the top is exact, not wrapped.
  const Unpacked high = unpack(uf2_of({{.address = 0xFF000000, .size = 4, .fill = 1},
                                       {.address = 0xFF000004 + 0x10000, .size = 4, .fill = 2}}));
  EXPECT_EQ(high.image.size(), 4 + 0x10000 + 4u);
}

TEST(Uf2ToBin, RoundTripsABinaryImageAtAssortedBasesAndSizes) {
  for (const std::uint32_t base : {0u, 1u, 0x2000u, 0x8000000u, 0xFFFFF000u}) {
    for (const std::size_t size : {1u, 255u, 256u, 257u, 4096u, 10000u}) {
      // The sum needs 64 bits, or it would wrap and the case would not be skipped. From
      // 0xFFFFF000, 4096 bytes end exactly at 2^32 and are kept, while 10000 are skipped.
      if (base + std::uint64_t{size} > 0x100000000) continue;  // would not encode
      Bytes image(size);
      for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + size);
      const Bytes uf2 = convert_to_uf2(image, Uf2Settings{base, 0x55114460});
      const Unpacked u = unpack(uf2);
      Bytes padded = image;
      // Rounds up to whole payloads of 256, since the encoder pads the last one with zeros: 257
      // becomes 512, 10000 becomes 10240, and 256 stays as it is.
      padded.resize((size + 255) / 256 * 256);
      EXPECT_EQ(u.image, padded) << base << " " << size;
      EXPECT_EQ(u.start, base);
    }
  }
}

}  // namespace
}  // namespace uf2kit
