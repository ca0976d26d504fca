/*
 * Checks how PageImage gathers scattered writes into 256-byte pages and how those pages leave it
 * as UF2 blocks. The tests write in an order chosen to provoke overlaps, revisits or look-alike
 * addresses, then compare pages() with the expected result, mostly through addresses and head.
 * Pages stand in the order of their first write, so the expected lists follow the calls and not
 * the addresses. Towards the end the image goes through write_uf2_of_pages, and a model bootloader
 * reads the blocks back; check_uf2_of_pages is tried on addresses past 32 bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/support/uf2_model.h"
#include <uf2kit/error.h>
#include <uf2kit/pages.h>

namespace uf2kit {
namespace {

std::vector<std::uint64_t> addresses(const PageImage& image) {
  std::vector<std::uint64_t> out;
  for (const Block& page : image.pages()) out.push_back(page.addr);
  return out;
}

// The first `n` bytes of a page.
Bytes head(const Block& page, std::size_t n) {
  return Bytes(page.bytes.begin(), page.bytes.begin() + n);
}

bool zero_from(const Block& page, std::size_t from) {
  return std::all_of(page.bytes.begin() + from, page.bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

TEST(PageImage, ALaterByteWinsOverAnEarlierOne) {
  PageImage image;
  image.write(0x1000, Bytes{1, 2, 3});
  // 0x1001 lies in the page at 0x1000, so no second page may appear: 1, 2, 3 becomes 1, 9, 3.
  image.write(0x1001, Bytes{9});
  ASSERT_EQ(addresses(image), std::vector<std::uint64_t>{0x1000});
  EXPECT_EQ(head(image.pages()[0], 3), (Bytes{1, 9, 3}));
  EXPECT_TRUE(zero_from(image.pages()[0], 3));
}

TEST(PageImage, RevisitedPagesAreMergedAndKeepTheirFirstPlace) {
  PageImage image;
  image.write(0x300, Bytes{1});
  image.write(0x100, Bytes{2});
  image.write(0x200, Bytes{3});
  // From here on the writes return to pages already made. Page 0x100 goes from 2 to 2, 4 and, with
  // the last write, to 7, 4: only the byte written again changes.
  image.write(0x101, Bytes{4});
  image.write(0x301, Bytes{5, 6});
  image.write(0x100, Bytes{7});
  EXPECT_EQ(addresses(image), (std::vector<std::uint64_t>{0x300, 0x100, 0x200}));
  EXPECT_EQ(head(image.pages()[0], 4), (Bytes{1, 5, 6, 0}));
  EXPECT_EQ(head(image.pages()[1], 3), (Bytes{7, 4, 0}));
  EXPECT_EQ(head(image.pages()[2], 2), (Bytes{3, 0}));
}

TEST(PageImage, APageIsFoundAgainAfterThousandsOfOthers) {
  PageImage image;
  for (std::uint64_t page = 0; page < 5000; ++page)
    image.write(page * 0x1000, Bytes{static_cast<std::uint8_t>(page)});
  // Runs after all 5000 pages exist. A page that could not be found again would be added a second
  // time and break the size check below.
  for (std::uint64_t page = 0; page < 5000; page += 7) image.write(page * 0x1000 + 1, Bytes{0xEE});
  ASSERT_EQ(image.pages().size(), 5000u);
  for (std::uint64_t page = 0; page < 5000; ++page) {
    const Block& block = image.pages()[page];
    ASSERT_EQ(block.addr, page * 0x1000);
    ASSERT_EQ(head(block, 2), (Bytes{static_cast<std::uint8_t>(page),
                                     page % 7 == 0 ? std::uint8_t{0xEE} : std::uint8_t{0}}))
        << page;
  }
}

// Pages whose addresses look alike to an index: whole 4 KiB runs that fill
// up together, page numbers equal in their low 32 bits, pages 2^n apart.
std::vector<std::uint64_t> look_alike_addresses() {
  std::vector<std::uint64_t> out;
  for (std::uint64_t run = 0; run < 64; ++run)
    for (std::uint64_t page = 0; page < 16; ++page) out.push_back(run << 20 | page << 8);
  // A page number is the address shifted right by 8, so `high` leaves its low 32 bits alone: high
  // 1 and page 5 give address 0x10000000500, page number 0x100000005.
  for (std::uint64_t high = 0; high < 4; ++high)
    for (std::uint64_t page = 0; page < 40; ++page) out.push_back(high << 40 | page << 8);
  for (int bit = 8; bit < 64; ++bit) out.push_back(std::uint64_t{1} << bit);
  return out;
}

TEST(PageImage, EveryPageIsFoundAgainHoweverAlikeTheAddresses) {
  std::vector<std::uint64_t> bases = look_alike_addresses();
  std::sort(bases.begin(), bases.end());
  // The groups overlap: 0x100 comes from all three loops. A duplicate would be written twice but
  // give one page, and the comparison with `bases` would fail. std::unique drops only neighbouring
  // equals, hence the sort before it.
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{3}, bases.size()}) {
    std::mt19937_64 random(reserved);
    std::shuffle(bases.begin(), bases.end(), random);
    PageImage image;
    image.reserve(reserved);
    // Each page gets its place in `bases` at offset 0, then is visited again
    // at offset 1 in another order.
    for (std::size_t i = 0; i < bases.size(); ++i)
      image.write(bases[i], Bytes{static_cast<std::uint8_t>(i)});
    std::vector<std::size_t> again(bases.size());
    std::iota(again.begin(), again.end(), 0);
    std::shuffle(again.begin(), again.end(), random);
    for (const std::size_t i : again)
      image.write(bases[i] + 1, Bytes{static_cast<std::uint8_t>(~i)});

    ASSERT_EQ(addresses(image), bases) << "reserved " << reserved;
    for (std::size_t i = 0; i < bases.size(); ++i)
      ASSERT_EQ(head(image.pages()[i], 3),
                (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(~i), 0}))
          << std::hex << bases[i];
  }
}

TEST(PageImage, DataRunsOnIntoTheFollowingPagesPast32Bits) {
  PageImage image;
  image.write(0xFE, Bytes{1, 2, 3, 4});
  image.write(0xFFFFFFFF, Bytes{5, 6});
  EXPECT_EQ(addresses(image), (std::vector<std::uint64_t>{0x0, 0x100, 0xFFFFFF00, 0x100000000}));
  EXPECT_EQ(image.pages()[0].bytes[254], 1);
  EXPECT_EQ(image.pages()[0].bytes[255], 2);
  EXPECT_EQ(head(image.pages()[1], 3), (Bytes{3, 4, 0}));
  EXPECT_EQ(image.pages()[2].bytes[255], 5);
  EXPECT_EQ(head(image.pages()[3], 2), (Bytes{6, 0}));
}

TEST(PageImage, NoDataMakesNoPage) {
  PageImage image;
  image.write(0x1234, ByteView{});
  EXPECT_TRUE(image.pages().empty());
}

TEST(PageImage, Uf2HasOneBlockPerPageInPageOrder) {
  PageImage image;
  image.write(0x10000, Bytes{1, 2});
  // 128 bytes fit from 0x2080 to the end of page 0x2000, and the other 172 go to page 0x2100.
  image.write(0x2080, Bytes(300, 0x33));  // pages 0x2000 and 0x2100
  image.write(0x10001, Bytes{9});
  Bytes uf2;
  write_uf2_of_pages(image, 0x1B57745F,
                     [&uf2](ByteView piece) { uf2.insert(uf2.end(), piece.begin(), piece.end()); });
  EXPECT_EQ(uf2.size(), uf2_size_of_pages(image));
  const test::Flash flash = test::flash_like_a_bootloader(uf2, 0x1B57745F);
  EXPECT_EQ(flash.faults, std::vector<std::string>{});
  EXPECT_EQ(flash.block_addresses, (std::vector<std::uint32_t>{0x10000, 0x2000, 0x2100}));
  EXPECT_EQ(flash.read(0x10000, 3), (Bytes{1, 9, 0}));
  EXPECT_EQ(flash.read(0x2000, 0x200), [] {
    Bytes expected(0x200, 0);
    std::fill_n(expected.begin() + 0x80, 300, 0x33);
    return expected;
  }());
}

TEST(PageImage, TheFirstPagePast32BitsIsNamed) {
  PageImage image;
  image.write(0x1000, Bytes{1});
  // Two pages lie past 32 bits. The message must name the one written first, 0x300000000, not the
  // lower one.
  image.write(0x300000000, Bytes{1});
  image.write(0x100000000, Bytes{1});
  try {
    check_uf2_of_pages(image);
    ADD_FAILURE() << "no refusal";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "Target address 0x300000000 does not fit in 32 bits");
  }
  EXPECT_NO_THROW(check_uf2_of_pages(PageImage{}));
}

}  // namespace
}  // namespace uf2kit
