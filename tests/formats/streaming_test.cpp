// Each conversion streams its output to a sink in pieces of at most 1 MiB,
// and checks everything before the first piece: the pieces joined are
// exactly what the model of the format in tests/support gives, as long as
// the size announced beforehand, the in-memory form gives the same, and a
// refused input reaches no sink at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct Streamed {
  Bytes joined;
  std::vector<std::size_t> piece_sizes;
};

Streamed stream(const std::function<void(const ByteSink&)>& write) {
  Streamed streamed;
  write([&streamed](ByteView piece) {
    streamed.joined.insert(streamed.joined.end(), piece.begin(), piece.end());
    streamed.piece_sizes.push_back(piece.size());
  });
  return streamed;
}

// A sink that fails the test when anything reaches it.
const ByteSink must_stay_untouched = [](ByteView piece) {
  ADD_FAILURE() << "a piece of " << piece.size() << " bytes reached the sink";
};

const NoticeSink no_notice = [](std::string_view) {};

struct Case {
  std::string what;
  Bytes expected;  // from the model
  std::function<Bytes()> whole;
  std::function<void(const ByteSink&)> write;
  std::function<std::uint64_t()> announced_size;
};

// Well over 1 MiB of payloads, with a gap of 10 MiB between them.
std::vector<test::HandMadeBlock> blocks_with_a_large_gap() {
  std::vector<test::HandMadeBlock> blocks;
  std::uint32_t address = 0x10000000;
  for (int n = 0; n < 6000; ++n) {
    if (n == 3000) address += 10 * MiB;
    blocks.push_back({.address = address, .size = 476, .fill = static_cast<std::uint8_t>(n)});
    address += 476;
  }
  return blocks;
}

Bytes bytes_of_text(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<Case> cases() {
  static const Bytes image = test::random_bytes(3 * MiB + 100, 1);
  static const std::vector<test::HandMadeBlock> blocks = blocks_with_a_large_gap();
  static const Bytes uf2 = test::uf2_of(blocks);
  static const Bytes hex_image = test::random_bytes(3 * MiB / 2, 2);
  static const std::string hex = test::hex_of(hex_image, 0x08000000);
  static const Uf2Settings settings{0x10000000, 0x55114460};
  return {
      {"binary image to UF2", test::uf2_of_image(image, 0x10000000, 0x55114460),
       [] { return convert_to_uf2(image, settings); },
       [](const ByteSink& sink) { write_uf2_of_image(image, settings, sink); },
       [] { return uf2_size_of_image(image.size()); }},
      {"empty binary image to UF2", Bytes{}, [] { return convert_to_uf2({}, settings); },
       [](const ByteSink& sink) { write_uf2_of_image(ByteView{}, settings, sink); },
       [] { return uf2_size_of_image(0); }},
      {"UF2 to binary image", test::image_of_blocks(blocks),
       [] { return convert_from_uf2(uf2, no_notice).image; },
       [](const ByteSink& sink) { write_image_of_uf2(uf2, read_uf2(uf2, no_notice), sink); },
       [] { return read_uf2(uf2, no_notice).image_size; }},
      {"Intel HEX to UF2", test::uf2_of_image(hex_image, 0x08000000, 0x57755A57),
       [] {
         ConversionSettings samd51;
         samd51.familyid = 0x57755A57;
         return convert_from_hex_to_uf2(hex, samd51);
       },
       [](const ByteSink& sink) { write_uf2_of_pages(read_hex(hex), 0x57755A57, sink); },
       [] { return uf2_size_of_pages(read_hex(hex)); }},
      {"C array", bytes_of_text(test::carray_of(image, "bindata")),
       [] { return bytes_of_text(convert_to_carray(image)); },
       [](const ByteSink& sink) { write_carray(image, sink); },
       [] { return carray_size(image.size()); }},
      {"named C array of nothing", bytes_of_text(test::carray_of({}, "fw")),
       [] { return bytes_of_text(convert_to_carray({}, "fw")); },
       [](const ByteSink& sink) { write_carray(ByteView{}, sink, "fw"); },
       [] { return carray_size(0, "fw"); }},
  };
}

TEST(Streaming, PiecesOfAtMost1MiBJoinToTheWholeOutputOfTheAnnouncedSize) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Streamed streamed = stream(c.write);
    EXPECT_TRUE(streamed.joined == c.expected)
        << streamed.joined.size() << " bytes streamed, " << c.expected.size() << " expected";
    const Bytes whole = c.whole();
    EXPECT_TRUE(whole == c.expected)
        << whole.size() << " bytes whole, " << c.expected.size() << " expected";
    EXPECT_EQ(c.announced_size(), c.expected.size());
    for (const std::size_t size : streamed.piece_sizes) EXPECT_LE(size, MiB);
  }
}

TEST(Streaming, ARefusedImageReachesNoSink) {
  // 4 MiB from 2 MiB below the top of the 32-bit range: the first 2 MiB fit,
  // and their UF2 alone would fill four pieces.
  const Bytes image(4 * MiB, 0x5A);
  EXPECT_THROW(
      write_uf2_of_image(image, Uf2Settings{0xFFE00000, std::nullopt}, must_stay_untouched),
      ConversionError);
}

TEST(Streaming, RefusedPagesReachNoSink) {
  // 20000 good pages, then one past the 32-bit range.
  PageImage pages;
  for (std::uint64_t n = 0; n < 20000; ++n) pages.write(n * UF2_PAGE_SIZE, Bytes{1});
  pages.write(0x100000000, Bytes{1});
  EXPECT_THROW(write_uf2_of_pages(pages, std::nullopt, must_stay_untouched), ConversionError);
}

}  // namespace
}  // namespace uf2kit
