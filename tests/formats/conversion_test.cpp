// The conversion planned for an input: picked by the input's format,
// checked whole before anything is written, measured before it is written,
// then streamed in bounded pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/conversion.h>
#include <uf2kit/error.h>

namespace uf2kit {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Base and family are 64-bit, so negative values and values past 32 bits can reach the planning.
// The texts go along as the user would write them: a refused family is quoted from its text, such
// as 0x1_0000_0000, not from its number.
ConversionSettings settings(std::int64_t base, const std::string& base_text,
                            std::optional<std::int64_t> family = std::nullopt,
                            const std::string& family_text = "", bool carray = false) {
  ConversionSettings made;
  made.appstartaddr = base;
  made.base_text = base_text;
  made.familyid = family;
  made.family_text = family_text;
  made.carray = carray;
  return made;
}

const ConversionSettings DEFAULTS = settings(DEFAULT_APPSTARTADDR, "");

// Collects the skip notices of a plan, one line each.
struct Notices {
  std::string lines;
  // The sink keeps a pointer to this object, so the Notices must outlive each use of the sink.
  NoticeSink sink() {
    return [this](std::string_view line) { (lines += line) += '\n'; };
  }
};

Bytes text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Rounds the length up to a multiple of 256 and fills with zeros: 3 MiB + 1 becomes 3 MiB + 256,
// and an empty image stays empty. This is what an image looks like after a trip through UF2
// blocks.
Bytes padded_to_pages(Bytes image) {
  image.resize((image.size() + 255) / 256 * 256);
  return image;
}

// What planning refuses `input` with, or "(no refusal)".
std::string refusal(ByteView input, const ConversionSettings& settings) {
  Notices notices;
  try {
    // The planned conversion is dropped without a write, so a message returned from here can only
    // come from the planning.
    plan_conversion(input, settings, notices.sink());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST(PlanConversion, TheInputsFormatPicksTheConversionWhichStreamsWhatItAnnounced) {
  // One byte past 3 MiB makes the output too long for a single piece of 1 MiB and leaves a last
  // page with one image byte in it.
  const Bytes image = test::random_bytes(3 * MiB + 1, 1);
  const Bytes uf2 = test::uf2_of_image(image, 0x10000000, 0x55114460);
  // A block flagged as not for main flash is passed over without a notice, so this input is a UF2
  // from which no data is taken.
  const Bytes flagged = test::uf2_of({{.flags = UF2_FLAG_NOT_MAIN_FLASH}});
  const std::string hex = test::hex_of(ByteView(image).first(MiB), 0x08000010);
  // An address record and the end record, with no data between them.
  const std::string no_data = ":020000040800F2\n:00000001FF\n";
  // The data from 0x08000010 on, in whole pages from 0x08000000.
  const Bytes hex_uf2 =
      test::uf2_of_image(test::joined({Bytes(16), ByteView(image).first(MiB), Bytes(256 - 16)}),
                         0x08000000, 0x57755A57);
  // The input is a view, so the bytes and strings above have to live until the conversion has been
  // written.
  struct Case {
    const char* what;
    ByteView input;
    ConversionSettings settings;
    Format format;
    OutputKind output;
    std::int64_t start_address;
    Bytes expected;
  };
  // The base counts for binary images; UF2 and HEX bring their own addresses and fall back on it
  // only when they hold no data. HEX reports its first data byte, 0x08000010, although its first
  // block starts at the page, 0x08000000. The C array flag leaves UF2 input going to binary. Base
  // and family are checked only where a block would carry them, hence -5 passes for an empty
  // image.
  const Case cases[] = {
      {"binary image", image, DEFAULTS, Format::binary, OutputKind::uf2, 0x2000,
       test::uf2_of_image(image, 0x2000, std::nullopt)},
      {"binary image with base and family", image,
       settings(0x10000000, "0x10000000", 0x55114460, "SAMD51"), Format::binary, OutputKind::uf2,
       0x10000000, uf2},
      {"C array with a negative base", image, settings(-0x10, "-0x10", std::nullopt, "", true),
       Format::binary, OutputKind::carray, -0x10, text_bytes(test::carray_of(image, "bindata"))},
      {"empty image: values out of range encode nothing", ByteView{},
       settings(-5, "-5", 0x100000000, "0x1_0000_0000"), Format::binary, OutputKind::uf2, -5,
       Bytes{}},
      {"UF2", uf2, DEFAULTS, Format::uf2, OutputKind::binary, 0x10000000, padded_to_pages(image)},
      {"UF2 with the C array flag", uf2, settings(0x2000, "", std::nullopt, "", true), Format::uf2,
       OutputKind::binary, 0x10000000, padded_to_pages(image)},
      {"UF2 with nothing taken reports the base", flagged, settings(-5, "-5"), Format::uf2,
       OutputKind::binary, -5, Bytes{}},
      {"Intel HEX", bytes_of(hex), settings(0x2000, "", 0x57755A57, "stm32f4"), Format::hex,
       OutputKind::uf2, 0x08000010, hex_uf2},
      {"Intel HEX without data reports the base", bytes_of(no_data),
       settings(0x4000, "0x4000", -1, "-1"), Format::hex, OutputKind::uf2, 0x4000, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Notices notices;
    const Conversion conversion = plan_conversion(c.input, c.settings, notices.sink());
    EXPECT_EQ(conversion.input, c.format);
    EXPECT_EQ(conversion.output, c.output);
    EXPECT_EQ(conversion.start_address, c.start_address);
    Bytes streamed;
    std::size_t largest_piece = 0;
    conversion.write([&](ByteView piece) {
      streamed.insert(streamed.end(), piece.begin(), piece.end());
      largest_piece = std::max(largest_piece, piece.size());
    });
    // The size is fixed by the planning, before the first piece is written, and has to match what
    // the stream delivers.
    EXPECT_EQ(conversion.size, streamed.size());
    EXPECT_TRUE(streamed == c.expected)
        << streamed.size() << " bytes, " << c.expected.size() << " expected";
    EXPECT_LE(largest_piece, MiB);
    EXPECT_EQ(notices.lines, "");
  }
}

TEST(PlanConversion, EveryRefusalComesBeforeWriting) {
  const Bytes ten(10, 1);
  const Bytes two_pages(512, 1);
  const std::string hex = ":0400100001020304E2\n:00000001FF\n";
  const std::string srec_past_32_bits = "S307FFFFFFFF0102F9\n";  // two bytes at 0xFFFFFFFF
  // The middle block has a bad magic number and is skipped, so its address 0 is not what gets
  // refused. The third block, at file offset 2 * 512 = 1024, goes back to 0x100 after the first
  // has already filled 0x100 to 0x103.
  Bytes out_of_order = test::uf2_of({{.address = 0x100, .size = 4},
                                     {.address = 0, .size = 4, .magic0 = 0},
                                     {.address = 0x100, .size = 4}});
  struct Case {
    const char* what;
    ByteView input;
    ConversionSettings settings;
    std::string message;
  };
  // Blocks are checked in order, the address before the family within each. The S-record data
  // begins in page 0xFFFFFF00, which fits, so a bad family is refused at that first block, before
  // the second block's address 0x100000000 is reached. With a good family the address is what
  // remains to refuse.
  const Case cases[] = {
      {"negative base", ten, settings(-5, "-5"), "Target address -5 does not fit in 32 bits"},
      {"base too high for the image", two_pages, settings(0xFFFFFF80, "0xFFFFFF80"),
       "Target address 0x100000080 does not fit in 32 bits"},
      {"family past 32 bits", ten, settings(0x2000, "", 0x100000000, "0x1_0000_0000"),
       "Family ID 0x1_0000_0000 does not fit in 32 bits"},
      {"negative family for HEX", bytes_of(hex), settings(0x2000, "", -1, "-1"),
       "Family ID -1 does not fit in 32 bits"},
      {"HEX past 32 bits", bytes_of(":02000004FFFFFC\n:02FFFF000102FD\n"), DEFAULTS,
       "Target address 0x100000000 does not fit in 32 bits"},
      // The first block's header has its address before its family, whatever the format.
      {"S-record past 32 bits", bytes_of(srec_past_32_bits), DEFAULTS,
       "Target address 0x100000000 does not fit in 32 bits"},
      {"negative family for S-record past 32 bits", bytes_of(srec_past_32_bits),
       settings(0x2000, "", -1, "-1"), "Family ID -1 does not fit in 32 bits"},
      {"malformed HEX", bytes_of(":0400100001020304E2\n:00\n"), DEFAULTS,
       "Malformed HEX record at line 2: fewer than four byte pairs"},
      {"UF2 out of order", out_of_order, DEFAULTS, "Block out of order at 1024"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.input, c.settings), c.message) << c.what;
}

TEST(PlanConversion, SkipNoticesArePrintedWhilePlanning) {
  // 1024 bytes make four blocks; zeroing the first word of the second and the fourth spoils their
  // magic numbers at offsets 512 and 1536.
  Bytes uf2 = test::uf2_of_image(Bytes(1024, 7), 0x2000, std::nullopt);
  test::set_word(uf2, 512, 0);
  test::set_word(uf2, 1536, 0);
  Notices notices;
  const Conversion conversion = plan_conversion(uf2, Format::uf2, DEFAULTS, notices.sink());
  EXPECT_EQ(notices.lines, "Skipping block at 512; bad magic\nSkipping block at 1536; bad magic\n");
  // Writing must not report the skipped blocks a second time.
  conversion.write([](ByteView) {});
  EXPECT_EQ(notices.lines, "Skipping block at 512; bad magic\nSkipping block at 1536; bad magic\n");
}

}  // namespace
}  // namespace uf2kit

namespace uf2kit {
namespace {

// What planning the inputs refuses with, or "(no refusal)".
std::string refusal_of(const std::vector<ConversionInput>& inputs,
                       const ConversionSettings& settings) {
  // Only a ConversionError is turned into a message here; an exception of another type escapes and
  // fails the test.
  try {
    plan_conversion(inputs, settings, [](std::string_view) {});
  } catch (const ConversionError& error) {
    return error.what();
  }
  return "(no refusal)";
}

TEST(PlanOfSeveralInputs, GathersThemIntoOneImage) {
  const Bytes low = test::random_bytes(300, 1);
  const Bytes high = test::random_bytes(200, 2);
  const std::string hex = test::hex_of(high, 0x3000);
  // The binary image needs an address given with it, while the HEX records bring theirs. The low
  // image ends before 0x212C, which leaves a gap up to 0x3000.
  const std::vector<ConversionInput> inputs{
      {ByteView(low), std::nullopt, 0x2000, "low.bin@0x2000"},
      {bytes_of(hex), std::nullopt, std::nullopt, "high.hex"}};
  ConversionSettings as_binary = DEFAULTS;
  as_binary.output = OutputKind::binary;
  // A fill other than zero tells gap bytes apart from zero padding.
  as_binary.gap_fill = 0xEE;
  const Conversion plan = plan_conversion(inputs, as_binary, [](std::string_view) {});
  EXPECT_EQ(plan.output, OutputKind::binary);
  EXPECT_EQ(plan.start_address, 0x2000);
  // The binary output ends with the last data byte, 0x1000 + 200 = 4296 bytes, and is not rounded
  // up to a page. The copies into the expected image below rely on this size.
  ASSERT_EQ(plan.size, 0x1000u + high.size());
  Bytes written;
  plan.write(
      [&written](ByteView piece) { written.insert(written.end(), piece.begin(), piece.end()); });
  Bytes expected(plan.size, 0xEE);
  std::copy(low.begin(), low.end(), expected.begin());
  std::copy(high.begin(), high.end(), expected.begin() + 0x1000);
  EXPECT_EQ(written, expected);

  // The boards get the same image as UF2, whatever the output.
  Bytes blocks;
  plan.blocks(
      [&blocks](ByteView piece) { blocks.insert(blocks.end(), piece.begin(), piece.end()); });
  ASSERT_EQ(blocks.size(), plan.blocks_size);
  // Reading back by address checks where the blocks put the data, not just which bytes they carry.
  const test::Flash flash = test::flash_like_a_bootloader(blocks, std::nullopt);
  EXPECT_EQ(flash.faults, std::vector<std::string>{});
  EXPECT_EQ(flash.read(0x3000, high.size()), high);
}

TEST(PlanOfSeveralInputs, RefusalsAreConversionErrors) {
  const Bytes image = test::random_bytes(512, 1);
  const std::string hex = test::hex_of(image, 0x2100);
  // The image covers 0x2000 to 0x21FF and the HEX data starts at 0x2100, the first address both
  // claim. The message names the later input first.
  EXPECT_EQ(refusal_of({{ByteView(image), std::nullopt, 0x2000, "a.bin@0x2000"},
                        {bytes_of(hex), std::nullopt, std::nullopt, "b.hex"}},
                       DEFAULTS),
            "b.hex overlaps a.bin@0x2000 at 0x2100");
  EXPECT_EQ(refusal_of({{bytes_of(hex), std::nullopt, 0x4000, "b.hex@0x4000"}}, DEFAULTS),
            "b.hex@0x4000: Intel HEX input carries its own addresses; only a binary image takes "
            "@ADDRESS");
  // The second page of top.bin would start at 0xFFFFFF00 + 256 = 0x100000000. Cut to 32 bits that
  // is 0, where zero.bin lies, yet the refusal has to be about the range and not about an overlap.
  EXPECT_EQ(refusal_of({{ByteView(image), std::nullopt, 0xFFFFFF00, "top.bin@0xffffff00"},
                        {ByteView(image), std::nullopt, 0, "zero.bin@0"}},
                       DEFAULTS),
            "Target address 0x100000000 does not fit in 32 bits");
}

}  // namespace
}  // namespace uf2kit
