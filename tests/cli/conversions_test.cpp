// UF2 unpacking, HEX conversion and C array output, run through the built
// binary as a user runs them, in a fresh directory each time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include "tests/support/pipes.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

using test::set_word;

// Lets a file read back as bytes be compared with a string literal.
Bytes text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Overwrites the first start magic of block `index`.
void spoil_magic(Bytes& uf2, std::size_t index) { set_word(uf2, index * 512, 0); }

using Conversions = test::BinaryTest;

TEST_F(Conversions, Uf2InputIsUnpackedToFlashBin) {
  const Bytes image = test::random_bytes(1000, 1);
  // The base is not the default 0x2000, so the start address in the summary must have come from
  // the blocks.
  test::write_bytes(file("fw.uf2"), convert_to_uf2(image, Uf2Settings{0x10000000, 0x55114460}));
  const RunResult result = run({"-c", "fw.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to bin, output size: 1024, start address: 0x10000000\n"
            "Wrote 1024 bytes to flash.bin.\n");
  Bytes expected = image;
  // The last of the four blocks holds 1000 - 3 * 256 = 232 image bytes and is padded with zeros to
  // 256. Unpacking cannot tell padding from data, so the result has 1024 bytes, 24 of them zeros
  // added here.
  expected.resize(1024);
  EXPECT_EQ(test::read_bytes(file("flash.bin")), expected);
}

TEST_F(Conversions, SkipNoticesGoToStandardOutputBeforeTheSummary) {
  Bytes uf2 = convert_to_uf2(test::random_bytes(1024, 1), Uf2Settings{});
  // Blocks are 512 bytes each, so spoiling indexes 1 and 3 gives notices for offsets 512 and 1536.
  spoil_magic(uf2, 1);
  spoil_magic(uf2, 3);
  test::write_bytes(file("fw.uf2"), uf2);
  const RunResult unpacked = run({"-c", "fw.uf2", "-o", "out.bin"});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  // The size is 768 and not 1024: block 2 ends at 3 * 256, and the skipped block 3 lies past that
  // end, so it adds neither data nor a gap.
  EXPECT_EQ(unpacked.out,
            "Skipping block at 512; bad magic\n"
            "Skipping block at 1536; bad magic\n"
            "Converting to bin, output size: 768, start address: 0x2000\n"
            "Wrote 768 bytes to out.bin.\n");
  EXPECT_EQ(unpacked.err, "");
  // Blocks 0 and 2 are taken; the skipped block leaves a zero-filled gap.
  Bytes expected = test::random_bytes(1024, 1);
  // The tail lost with block 3 is cut off first, then the 256 bytes of block 1 are cleared.
  expected.resize(768);
  std::fill(expected.begin() + 256, expected.begin() + 512, 0);
  EXPECT_EQ(test::read_bytes(file("out.bin")), expected);
}

TEST_F(Conversions, RefusedUf2WritesNothingAndPrintsNoSummary) {
  Bytes uf2 = convert_to_uf2(test::random_bytes(1024, 1), Uf2Settings{});
  spoil_magic(uf2, 1);
  // Byte 12 of a block holds its target address. Block 0 starts at 0x2000, so 0x1000 lies below
  // what has already been taken.
  set_word(uf2, 2 * 512 + 12, 0x1000);  // the block at index 2 goes backwards
  test::write_bytes(file("fw.uf2"), uf2);
  test::write_text(file("flash.bin"), "older image");
  const RunResult result = run({"-c", "fw.uf2"});
  EXPECT_EQ(result.status, 1);
  // The notice for block 1 is printed although the file is refused later: notices come out as
  // blocks are met, while the summary waits until the whole file has been accepted.
  EXPECT_EQ(result.out, "Skipping block at 512; bad magic\n");
  EXPECT_EQ(result.err, "Block out of order at 1024\n");
  // The default output name is taken by an older file on purpose, to show that a refusal does not
  // empty or replace it.
  EXPECT_EQ(test::read_bytes(file("flash.bin")), text_bytes("older image"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"flash.bin", "fw.uf2"}));
}

TEST_F(Conversions, Uf2WithNothingTakenReportsTheBase) {
  Bytes uf2 = convert_to_uf2(test::random_bytes(300, 1), Uf2Settings{});
  // Byte 8 of a block holds its flags. Both blocks of the 300-byte image are marked as not meant
  // for main flash, so they are left out, and without a skip notice, since the output below is
  // compared whole.
  set_word(uf2, 8, UF2_FLAG_NOT_MAIN_FLASH);
  set_word(uf2, 512 + 8, UF2_FLAG_NOT_MAIN_FLASH);
  test::write_bytes(file("fw.uf2"), uf2);
  // With no block taken there is no address to report, so the summary falls back to the base,
  // which may be negative because nothing is encoded with it.
  const RunResult result = run({"-c", "fw.uf2", "-b", "-5"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      result.out,
      "Converting to bin, output size: 0, start address: -0x5\nWrote 0 bytes to flash.bin.\n");
}

TEST_F(Conversions, HexInputIsConvertedToFlashUf2) {
  // The first record sets the upper half of the address to 0x0800, and the second places four
  // bytes at 0x0010 below it, so the data starts at 0x08000010. The lines end in CR LF, which must
  // not count as stray characters.
  test::write_text(file("fw.hex"), ":020000040800F2\r\n:0400100001020304E2\r\n:00000001FF\r\n");
  const RunResult result = run({"-c", "fw.hex", "-f", "stm32f4"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 512, start address: 0x8000010\n"
            "Wrote 512 bytes to flash.uf2.\n");
  // The summary names the first data byte, 0x8000010, but the block starts at 0x08000000, the
  // 256-byte boundary below it, so 16 zeros come before the four bytes.
  const Bytes expected =
      test::uf2_of({{.address = 0x08000000,
                     .flags = UF2_FLAG_FAMILY_ID_PRESENT,
                     .family = 0x57755A57,
                     .data = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}}});
  EXPECT_EQ(test::read_bytes(file("flash.uf2")), expected);
}

TEST_F(Conversions, HexWithoutDataReportsTheBase) {
  // An extended address record alone places no bytes, so its 0x08000000 is not reported; the start
  // address is the one given with -b.
  test::write_text(file("fw.hex"), ":020000040800F2\n:00000001FF\n");
  const RunResult result = run({"-c", "fw.hex", "-b", "0x4000"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      result.out,
      "Converting to uf2, output size: 0, start address: 0x4000\nWrote 0 bytes to flash.uf2.\n");
}

TEST_F(Conversions, RefusedHexWritesNothingAndPrintsNoSummary) {
  struct Case {
    std::string hex;
    std::string message;
  };
  const Case cases[] = {
      {":0400100001020304E2\n:0000000\r\n", "fw.hex:2: odd number of hexadecimal digits"},
      {":0400100001020304E2\n\n:00000004FC\n", "fw.hex:3: extended address record too short"},
      {":020000020800F4\n",
       "fw.hex:1: Unsupported extended segment address: 0x800 does not start a 64 KiB region"},
      {":02000004FFFFFC\n:02FFFF000102FD\n", "Target address 0x100000000 does not fit in 32 bits"},
  };
  for (const Case& c : cases) {
    test::write_text(file("fw.hex"), c.hex);
    const RunResult result = run({"-c", "fw.hex"});
    EXPECT_EQ(result.status, 1) << c.hex;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message + "\n");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.hex"});
}

// A refusal of the input's own records starts with the input's name and the
// line, as compilers put it, so that editors link to the line; one of an ELF
// file's structure with the name alone. --info refuses with the same words.
TEST_F(Conversions, RefusalsNameTheInputAndTheLine) {
  fs::create_directory(file("sub dir"));
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  // Columns count from 1 and include the start character: in ":04 0020" the space is at column 4.
  // An S-record checksum is the ones' complement of the low byte of the sum, here 0x13 + 0x78 =
  // 0x8B, giving 0x74. The ELF text is 7 + 30 = 37 bytes, short of the 52 that a 32-bit header
  // takes. Its literal is split after \x7f because the E would otherwise be read as another
  // hexadecimal digit.
  const Case cases[] = {
      {"fw.hex", ":0400100001020304E3\n:00000001FF\n", "fw.hex:1: checksum 0xe3, should be 0xe2"},
      {"sub dir/fw.hex", ":0400100001020304E2\n\n:0400\n",
       "sub dir/fw.hex:3: fewer than four byte pairs"},
      {"fw.hex", ":0400100001020304E2\n:04 0020\n", "fw.hex:2: unexpected space at column 4"},
      {"seg.hex", ":020000020800F4\n",
       "seg.hex:1: Unsupported extended segment address: 0x800 does not start a 64 KiB region"},
      {"fw.srec", "S1130000000102030405060708090A0B0C0D0E0G74\nS9030000FC\n",
       "fw.srec:1: unexpected 'G' at column 40"},
      {"fw.srec", "S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F00\n",
       "fw.srec:2: checksum 0x0, should be 0x74"},
      {"fw.elf",
       std::string("\x7f"
                   "ELF\x01\x01\x01",
                   7) +
           std::string(30, '\0'),
       "fw.elf: ELF file truncated: its header ends at byte 52, the file has 37"},
  };
  for (const Case& c : cases) {
    test::write_text(file(c.name), c.content);
    // Converting and --info must refuse alike, with nothing on standard output in either mode, so
    // that no partial report comes before the error.
    for (const char* mode : {"-c", "-i"}) {
      const RunResult result = run({mode, c.name});
      EXPECT_EQ(result.status, 1) << c.name << " " << mode;
      EXPECT_EQ(result.out, "") << c.name << " " << mode;
      EXPECT_EQ(result.err, c.message + "\n") << mode;
    }
  }
  EXPECT_FALSE(fs::exists(file("flash.uf2")));
}

TEST_F(Conversions, CArrayOfAnEmptyBinaryGoesToFlashH) {
  test::write_bytes(file("empty.bin"), {});
  const RunResult result = run({"-c", "-C", "empty.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  // An empty array still has its opening line of 63 characters and its closing line of 3, which
  // makes 66.
  EXPECT_EQ(
      result.out,
      "Converting to h, output size: 66, start address: 0x2000\nWrote 66 bytes to flash.h.\n");
  EXPECT_EQ(test::read_bytes(file("flash.h")),
            text_bytes("const unsigned char bindata[] __attribute__((aligned(16))) = {\n};\n"));
}

TEST_F(Conversions, CArrayKeepsTheBaseWhateverItIs) {
  test::write_bytes(file("fw.bin"), Bytes{0x00, 0x10, 0xFF});
  // A C array holds no addresses, so a negative base needs no 32-bit check even though there is
  // data; it appears in the summary alone.
  const RunResult result = run({"-c", "--carray", "fw.bin", "-b", "-0x10", "-o", "fw.h"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Three bytes at 6 characters each make 18, and a line break follows them: 63 + 18 + 1 + 3 = 85.
  EXPECT_EQ(result.out,
            "Converting to h, output size: 85, start address: -0x10\nWrote 85 bytes to fw.h.\n");
  EXPECT_EQ(test::read_bytes(file("fw.h")),
            text_bytes("const unsigned char bindata[] __attribute__((aligned(16))) = {\n"
                       "0x00, 0x10, 0xff, \n};\n"));
}

TEST_F(Conversions, CArrayFlagDoesNotChangeUf2OrHexInputs) {
  test::write_bytes(file("fw.uf2"), convert_to_uf2(test::random_bytes(10, 1), Uf2Settings{}));
  // The kind of input decides here, not -C: UF2 is still unpacked to flash.bin, and HEX below
  // still becomes flash.uf2.
  RunResult result = run({"-c", "-C", "fw.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      result.out.starts_with("Converting to bin, output size: 256, start address: 0x2000\n"));

  test::write_text(file("fw.hex"), ":0400100001020304E2\n:00000001FF\n");
  result = run({"-c", "-C", "fw.hex"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Converting to uf2, output size: 512, start address: 0x10\n"));
  // No flash.h may appear among the files.
  EXPECT_EQ(entries(), (std::vector<std::string>{"flash.bin", "flash.uf2", "fw.hex", "fw.uf2"}));
}

// A wrong digit or a record cut short would flash wrong bytes: refused, naming
// the line, nothing written; --info says the same.
TEST_F(Conversions, CorruptedHexRecordsAreRefused) {
  const std::string good = ":020000040800F2\n:0400100001020304E2\n";
  struct Case {
    std::string hex;
    std::string message;
  };
  // The record's bytes add up to 0x04 + 0x20 + 0x0A = 0x2E, so its checksum is 0x100 - 0x2E =
  // 0xD2; changing the last data byte from 04 to 05 makes it 0xD1. The byte count is judged before
  // the checksum: a count of 0x20 with four data bytes is reported as such. In ":04002000010203"
  // the final 03 is taken for the checksum, which leaves two data bytes.
  const Case cases[] = {
      {good + ":0400200001020304D3\n:00000001FF\n", "fw.hex:3: checksum 0xd3, should be 0xd2"},
      {good + ":0400200001020305D2\n:00000001FF\n", "fw.hex:3: checksum 0xd2, should be 0xd1"},
      {good + ":2000200001020304D2\n:00000001FF\n",
       "fw.hex:3: byte count 0x20 but 4 data bytes follow"},
      {good + ":04002000010203", "fw.hex:3: byte count 0x04 but 2 data bytes follow"},
      {good + ":040020000102030", "fw.hex:3: odd number of hexadecimal digits"},
      {good + ":0400200001020304D\n", "fw.hex:3: odd number of hexadecimal digits"},
  };
  for (const Case& c : cases) {
    test::write_text(file("fw.hex"), c.hex);
    // Writing to standard output is tried as well, since bytes already sent there could not be
    // taken back: it must stay empty until the whole input has been accepted.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "fw.hex"},
          std::vector<std::string>{"-c", "-o", "-", "fw.hex"},
          std::vector<std::string>{"-i", "fw.hex"}}) {
      const RunResult result = run(args);
      EXPECT_EQ(result.status, 1) << c.hex;
      EXPECT_EQ(result.out, "") << c.hex;
      EXPECT_EQ(result.err, c.message + "\n") << c.hex;
    }
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.hex"});
}

TEST_F(Conversions, HexWithoutItsEndOfFileRecordConvertsWithANote) {
  // Neither line is wrong in itself, so the absence of the end record is the sole sign of a cut.
  // That earns a note and not a refusal.
  const std::string records = ":020000040800F2\n:0400100001020304E2\n";
  test::write_text(file("whole.hex"), records + ":00000001FF\n");
  test::write_text(file("cut.hex"), records);
  const RunResult whole = run({"-c", "whole.hex", "-o", "whole.uf2"});
  EXPECT_EQ(whole.err, "");
  const RunResult cut = run({"-c", "cut.hex", "-o", "cut.uf2"});
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.err,
            "Note: cut.hex has no end-of-file record (:00000001FF); it may have been cut short.\n");
  // Up to "Wrote" the two runs must print the same text; after it they differ in the file name.
  EXPECT_EQ(cut.out,
            whole.out.substr(0, whole.out.find("Wrote")) + "Wrote 512 bytes to cut.uf2.\n");
  EXPECT_EQ(test::read_bytes(file("cut.uf2")), test::read_bytes(file("whole.uf2")));

  // Here the data goes to standard output, so the summary lines move to standard error after the
  // note. That is why the note is compared as a beginning and not as the whole text.
  const RunResult piped =
      test::run_uf2kit_through_pipes({"-c", "-o", "-", "-"}, records, dir.path());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(text_bytes(piped.out), test::read_bytes(file("whole.uf2")));
  EXPECT_TRUE(
      piped.err.starts_with("Note: standard input has no end-of-file record (:00000001FF); "
                            "it may have been cut short.\n"))
      << piped.err;
  // Padding after the end-of-file record changes nothing.
  test::write_bytes(file("padded.hex"),
                    text_bytes(records + ":00000001FF\r\n" + std::string(64, '\x1A')));
  // The 64 padding bytes of 0x1A follow the end record. The next test refuses the same byte where
  // no end record comes before it.
  const RunResult padded = run({"-c", "padded.hex", "-o", "padded.uf2"});
  EXPECT_EQ(padded.status, 0) << padded.err;
  EXPECT_EQ(padded.err, "");
  EXPECT_EQ(test::read_bytes(file("padded.uf2")), test::read_bytes(file("whole.uf2")));
}

// Text that starts as HEX is HEX, with or without -C: a byte that has no
// place in it is refused, never flashed as a raw image.
TEST_F(Conversions, HexTextWithAStrayByteIsRefusedNotTakenForABinaryImage) {
  for (const std::string& text :
       {std::string(":0400100001020304E2\n\xC3\xA9"), std::string(":0400100001020304E2\n\x1A\n")}) {
    test::write_text(file("fw.hex"), text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "fw.hex", "-o", "out.uf2"},
          std::vector<std::string>{"-c", "-C", "fw.hex", "-o", "out.h"}}) {
      const RunResult result = run(args);
      EXPECT_EQ(result.status, 1) << text;
      // Just the column is matched, so the wording for the two kinds of byte is left open.
      EXPECT_NE(result.err.find(" at column 1\n"), std::string::npos) << result.err;
      // Checked inside the loop, so that neither out.uf2 nor out.h is left by the form of the
      // command just run.
      EXPECT_EQ(entries(), std::vector<std::string>{"fw.hex"});
    }
  }
}

}  // namespace
}  // namespace uf2kit
