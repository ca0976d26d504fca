/*
 * Builds small UF2 files in memory, damages chosen header words and checks the report that
 * describe_uf2 gives on them. Inputs come from the real encoder through uf2_of, and set_word then
 * overwrites single fields, so a finding can be traced to the change made. The reports are
 * compared as kind and offset, in order, with the wording checked in a test of its own. Two
 * helpers reduce the report and the real unpack to one string each, so that the tests can require
 * both to agree on the image size or on the refusal message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "formats/little_endian.h"
#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_info.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {
namespace {

using Kind = Uf2Oddity::Kind;

constexpr std::uint32_t SAMD51 = 0x55114460;
constexpr std::uint32_t NRF52 = 0x1B57745F;

// The encoder puts 256 image bytes in a block, so `size` sets the block count: 1000 bytes give 4
// blocks. The byte pattern repeats after 256 bytes, which makes full payloads identical to one
// another.
Bytes uf2_of(std::size_t size, std::uint32_t base, std::optional<std::uint32_t> family = {}) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return convert_to_uf2(image, Uf2Settings{base, family});
}

// Sets header word `word` (0 to 7) of block `index`.
void set_word(Bytes& uf2, std::size_t index, std::size_t word, std::uint32_t value) {
  // Word 3 of block 1, for example, is at byte 512 + 12 = 524. Nothing checks the range, so the
  // block must exist.
  put_le32(uf2.data() + index * UF2_BLOCK_SIZE + word * 4, value);
}

// Word positions for set_word; words 0 and 1 are the two start magics.
constexpr std::size_t FLAGS = 2, ADDRESS = 3, SIZE = 4, NUMBER = 5, TOTAL = 6;

// An oddity without its message. The offset is empty when the finding concerns a family as a whole
// and not one block.
struct Finding {
  Kind kind;
  std::optional<std::size_t> offset;
  bool operator==(const Finding&) const = default;
};

// Lets a failed comparison print the findings readably.
std::ostream& operator<<(std::ostream& out, const Finding& finding) {
  return out << "{kind " << static_cast<int>(finding.kind) << ", offset "
             << (finding.offset ? std::to_string(*finding.offset) : "none") << "}";
}

// Keeps the order of the report, so comparing the vectors checks the order as well.
std::vector<Finding> findings_of(const Uf2Info& info) {
  std::vector<Finding> findings;
  for (const Uf2Oddity& oddity : info.oddities) findings.push_back({oddity.kind, oddity.offset});
  return findings;
}

// What the unpack itself says: its image size, or its message.
std::string unpack_verdict(const Bytes& uf2) {
  // Only a ConversionError counts as a verdict; another exception escapes and fails the test.
  try {
    return "size " + std::to_string(read_uf2(uf2, [](std::string_view) {}).image_size);
  } catch (const ConversionError& refusal) {
    return refusal.what();
  }
}

// Must use the same wording as unpack_verdict, since the two strings are compared for equality.
std::string info_verdict(const Uf2Info& info) {
  return info.refusal ? *info.refusal : "size " + std::to_string(info.image_size.value_or(0));
}

// The 1000 bytes are padded to 4 * 256 = 1024, hence the size 1024 and the end 0x10000400, which
// is one past the last byte.
TEST(Uf2Info, AWellFormedFileHasNoOddities) {
  const Uf2Info info = describe_uf2(uf2_of(1000, 0x10000000, SAMD51));
  EXPECT_EQ(info.blocks, 4u);
  EXPECT_EQ(info.taken_blocks, 4u);
  EXPECT_EQ(info.trailing_bytes, 0u);
  ASSERT_EQ(info.families.size(), 1u);
  EXPECT_EQ(info.families[0].id, SAMD51);
  EXPECT_EQ(info.families[0].blocks, 4u);
  ASSERT_EQ(info.ranges.size(), 1u);
  EXPECT_EQ(info.ranges[0].first, 0x10000000u);
  EXPECT_EQ(info.ranges[0].end, 0x10000400u);
  EXPECT_EQ(info.start_address, 0x10000000u);
  EXPECT_EQ(info.image_size, 1024u);
  EXPECT_TRUE(info.oddities.empty());
}

// One file per oddity, each made from well-formed blocks with one change;
// whatever the unpack makes of it, --info reports the same.
TEST(Uf2Info, EachOddityIsFoundAtItsBlock) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::vector<Finding> expected;
  };
  const Case cases[] = {
      {"short tail",
       [] {
         // Two blocks fill 1024 bytes, so the 88 left over are reported at 1024.
         return test::joined({uf2_of(512, 0x2000), Bytes(88, 1)});
       },
       {{Kind::short_tail, 1024}}},
      {"bad magic",
       [] {
         Bytes uf2 = uf2_of(768, 0x2000);
         set_word(uf2, 1, 1, 0);
         return uf2;
       },
       // The skipped block leaves a hole, and its number is missing.
       {{Kind::bad_magic, 512},
        {Kind::block_number, 1024},
        {Kind::gap, 1024},
        {Kind::block_total, std::nullopt}}},
      {"not main flash",
       [] {
         // The flagged block is the last one, so no gap follows it. No block_total is expected
         // either: the block still counts towards the stated total of 3.
         Bytes uf2 = uf2_of(768, 0x2000);
         set_word(uf2, 2, FLAGS, UF2_FLAG_NOT_MAIN_FLASH);
         return uf2;
       },
       {{Kind::not_main_flash, 1024}}},
      {"oversized payload",
       [] {
         // One byte over the limit of 476. The payload is not taken, so the next block sees a gap,
         // but the block numbers still run on. The report continues past the point where the
         // unpack stops.
         Bytes uf2 = uf2_of(768, 0x2000);
         set_word(uf2, 1, SIZE, 477);
         return uf2;
       },
       {{Kind::oversized_payload, 512}, {Kind::gap, 1024}}},
      {"repeated",
       [] {
         // Block 2 now has both the address and the payload of block 0, because full payloads are
         // identical.
         Bytes uf2 = uf2_of(768, 0x2000);
         set_word(uf2, 2, ADDRESS, 0x2000);
         return uf2;
       },
       {{Kind::repeated, 1024}}},
      {"out of order",
       [] {
         // 0x2080 is inside block 0 but is not the start of an earlier block, so this is out of
         // order and not a repeat.
         Bytes uf2 = uf2_of(768, 0x2000);
         set_word(uf2, 2, ADDRESS, 0x2080);
         return uf2;
       },
       {{Kind::out_of_order, 1024}}},
      {"padding over 10M",
       [] {
         // Block 0 ends at 0x2100. The extra 4 goes over the limit while keeping the gap a
         // multiple of 4, so only the limit is broken.
         Bytes uf2 = uf2_of(512, 0x2000);
         set_word(uf2, 1, ADDRESS, 0x2100 + 10 * 1024 * 1024 + 4);
         return uf2;
       },
       {{Kind::padding_over_limit, 512}}},
      {"padding of exactly 10M",
       [] {
         Bytes uf2 = uf2_of(512, 0x2000);
         set_word(uf2, 1, ADDRESS, 0x2100 + 10 * 1024 * 1024);
         return uf2;
       },
       {{Kind::gap, 512}}},
      {"non-word padding",
       [] {
         // Block 0 now ends at 0x20FF, one byte before the next block.
         Bytes uf2 = uf2_of(512, 0x2000);
         set_word(uf2, 0, SIZE, 255);
         return uf2;
       },
       {{Kind::non_word_padding, 512}}},
      {"block numbers",
       [] {
         Bytes uf2 = uf2_of(1024, 0x2000);
         set_word(uf2, 2, NUMBER, 3);
         set_word(uf2, 3, NUMBER, 2);
         return uf2;
       },
       {{Kind::block_number, 1024}, {Kind::block_number, 1536}}},
      {"block totals",
       [] {
         // The blocks state 5, 4 and 5. Block 1 disagrees with the first, and the family has 3
         // blocks where 5 are stated.
         Bytes uf2 = uf2_of(768, 0x2000);
         for (std::size_t i = 0; i < 3; ++i) set_word(uf2, i, TOTAL, i == 1 ? 4 : 5);
         return uf2;
       },
       {{Kind::block_total, 512}, {Kind::block_total, std::nullopt}}},
      {"two families, each numbered from 0",
       [] {
         // The second family starts again at number 0 with a total of 1, so numbers and totals
         // must be tracked per family.
         return test::joined({uf2_of(512, 0x2000, SAMD51), uf2_of(256, 0x2200, NRF52)});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes uf2 = c.make();
    const Uf2Info info = describe_uf2(uf2);
    EXPECT_EQ(findings_of(info), c.expected);
    EXPECT_EQ(info_verdict(info), unpack_verdict(uf2));
  }
}

TEST(Uf2Info, MessagesNameTheBlockAndTheNumbers) {
  Bytes uf2 = uf2_of(1024, 0x2000, NRF52);
  // Block 1 is lost, so block 3 moved to 0x2100 repeats no taken block and counts as out of order.
  // Block 2 ends at 0x2200 + 0x100 = 0x2300, the address named in that message.
  set_word(uf2, 1, 0, 0);
  set_word(uf2, 3, ADDRESS, 0x2100);
  const Uf2Info info = describe_uf2(uf2);
  std::vector<std::string> messages;
  for (const Uf2Oddity& oddity : info.oddities) messages.push_back(oddity.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Block at 512: bad magic; skipped",
                          "Block at 1024: block number 2 where 1 follows (family NRF52)",
                          "Block at 1024: 256 bytes of zero fill before it, from 0x2100",
                          "Block at 1536: out of order: starts at 0x2100, below 0x2300 where the "
                          "blocks before it end",
                          "Family NRF52: 3 blocks, but its first block states 4 in total",
                      }));
  EXPECT_EQ(info.refusal, "Block out of order at 1536");
}

// Ranges are merged across file order: blocks written backwards and a block
// overlapping its neighbour still make one run.
TEST(Uf2Info, RangesAreMergedAndSorted) {
  // 0x2000 to 0x2100 touches the next block, and the one at 0x2180 overlaps that and ends at
  // 0x2280, which gives one range.
  const Bytes uf2 = test::joined({uf2_of(256, 0x3000), uf2_of(256, 0x2000), uf2_of(256, 0x2100),
                                  uf2_of(256, 0x2180), uf2_of(256, 0x8000)});
  const Uf2Info info = describe_uf2(uf2);
  ASSERT_EQ(info.ranges.size(), 3u);
  EXPECT_EQ(info.ranges[0].first, 0x2000u);
  EXPECT_EQ(info.ranges[0].end, 0x2280u);
  EXPECT_EQ(info.ranges[1].first, 0x3000u);
  EXPECT_EQ(info.ranges[1].end, 0x3100u);
  EXPECT_EQ(info.ranges[2].first, 0x8000u);
  EXPECT_EQ(info.ranges[2].end, 0x8100u);
  // The start is the address of the first block in the file, not the lowest address.
  EXPECT_EQ(info.start_address, 0x3000u);
}

TEST(Uf2Info, PayloadSizesFlagsAndFamiliesAreCounted) {
  Bytes uf2 = test::joined(
      {uf2_of(512, 0x2000, SAMD51), uf2_of(256, 0x2200), uf2_of(256, 0x2300, 0x12345678)});
  set_word(uf2, 1, SIZE, 100);
  const Uf2Info info = describe_uf2(uf2);
  ASSERT_EQ(info.payload_sizes.size(), 2u);
  // Sizes and flags are listed by rising value: block 0 has size 256 and the family flag, yet 100
  // and 0 come first.
  EXPECT_EQ(info.payload_sizes[0].value, 100u);
  EXPECT_EQ(info.payload_sizes[0].blocks, 1u);
  EXPECT_EQ(info.payload_sizes[1].value, 256u);
  EXPECT_EQ(info.payload_sizes[1].blocks, 3u);
  ASSERT_EQ(info.flags.size(), 2u);
  EXPECT_EQ(info.flags[0].value, 0u);
  EXPECT_EQ(info.flags[1].value, UF2_FLAG_FAMILY_ID_PRESENT);
  EXPECT_EQ(info.flags[1].blocks, 3u);
  ASSERT_EQ(info.families.size(), 3u);
  EXPECT_EQ(info.families[0].id, SAMD51);
  // A block without the family flag is counted under an empty id.
  EXPECT_EQ(info.families[1].id, std::nullopt);
  EXPECT_EQ(info.families[2].id, 0x12345678u);
}

TEST(Uf2Info, AnyContentIsDescribedWithoutThrowing) {
  // The sizes lie around the 8 bytes of the start magics and the 512 of a block. At 513 there is
  // one whole block with good magics, and its flags of 0xFFFFFFFF include the not-main-flash bit,
  // so it is passed over before its huge size matters.
  for (const std::size_t size : {0u, 7u, 8u, 511u, 513u}) {
    Bytes uf2(size, 0xFF);
    if (size >= 8)
      put_le32(uf2.data(), UF2_MAGIC_START0), put_le32(uf2.data() + 4, UF2_MAGIC_START1);
    const Uf2Info info = describe_uf2(uf2);
    EXPECT_EQ(info.blocks, size / 512);
    EXPECT_EQ(info_verdict(info), unpack_verdict(uf2)) << size;
  }
}

}  // namespace
}  // namespace uf2kit
