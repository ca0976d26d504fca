#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/support/uf2_model.h"
#include <uf2kit/conversion.h>
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

struct Converted {
  Bytes uf2;
  std::optional<std::uint32_t> start;
};

// -1 as the start address before the conversion: no HEX start address is
// negative, so it stays -1 exactly when the text holds no data record.
Converted convert(std::string_view hex, std::optional<std::uint32_t> familyid = std::nullopt) {
  ConversionSettings settings;
  settings.appstartaddr = -1;
  settings.familyid = familyid;
  Bytes uf2 = convert_from_hex_to_uf2(hex, settings);
  if (settings.appstartaddr == -1) return {std::move(uf2), std::nullopt};
  return {std::move(uf2), static_cast<std::uint32_t>(settings.appstartaddr)};
}

// The message a refused input stops with.
std::string refusal(std::string_view hex) {
  try {
    convert(hex);
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "(no refusal)";
}

// A page with some bytes set, as the expected content of one block.
struct Page {
  std::uint32_t addr;
  std::vector<std::pair<std::size_t, Bytes>> runs;  // offset in the page, bytes there
};

// One block per page, in order, as a UF2 writer must write them.
Bytes expected_uf2(const std::vector<Page>& pages,
                   std::optional<std::uint32_t> familyid = std::nullopt) {
  std::vector<test::HandMadeBlock> blocks;
  for (const Page& page : pages) {
    Bytes payload(UF2_PAGE_SIZE);
    for (const auto& [offset, run] : page.runs)
      std::copy(run.begin(), run.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset));
    blocks.push_back({.address = page.addr,
                      .flags = familyid ? UF2_FLAG_FAMILY_ID_PRESENT : 0,
                      .family = familyid.value_or(0),
                      .data = payload});
  }
  return test::uf2_of(blocks);
}

Bytes counting(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

const std::string END = ":00000001FF\n";

// The first line that is not blank decides: a text that starts as HEX is
// HEX, and read_hex refuses a flaw further on (see HexText).
TEST(IsHex, TheFirstRecordLineDecides) {
  struct Case {
    std::string text;
    bool hex;
  };
  const Case cases[] = {
      {":00000001FF\r\n", true},
      {":0123456789abcdefABCDEF:\r\n\n\r", true},
      {"\n:00000001FF\n", true},                // a blank line first
      {"\r\n \t\r\n:00000001FF\n", true},       // blank lines holding blanks
      {"\xEF\xBB\xBF:00000001FF\n", true},      // byte-order mark
      {":00000001FF\n\0\0", true},              // NUL padding
      {":00000001FF \n", true},                 // trailing space
      {" :00000001FF\n", true},                 // a space before the record: refused by read_hex
      {":00000001FG\n", true},                  // refused by read_hex
      {std::string(":00\0", 4), true},          // refused by read_hex
      {":0400100001020304E2\n\xC3\xA9", true},  // refused by read_hex
      {":", false},                             // no byte count
      {":G0000001FF\n", false},
      {"", false},
      {"# firmware\n:00000001FF\n", false},  // only blank lines are passed over
      {"\xEF\xBB\xBF", false},
      {std::string("\0\0:00000001FF\n", 14), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_hex(bytes_of(c.text)), c.hex) << c.text;
}

TEST(HexToUf2, OneRecordGivesOnePageAndItsAddressIsTheStart) {
  const Converted c = convert(":0400100001020304E2\n" + END);
  EXPECT_EQ(c.uf2, expected_uf2({{0, {{16, {1, 2, 3, 4}}}}}));
  EXPECT_EQ(c.start, 0x10u);
}

TEST(HexToUf2, LineEndsAndDigitCaseDoNotMatter) {
  const std::string lf =
      ":020000040001F9\n:10FFF000000102030405060708090A0B0C0D0E0F89\n:04000000abcdefABea\n" + END;
  std::string crlf;
  for (const char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string upper = lf;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Bytes expected = convert(lf).uf2;
  EXPECT_EQ(convert(crlf).uf2, expected);
  EXPECT_EQ(convert(upper).uf2, expected);
  EXPECT_EQ(convert(lf.substr(0, lf.size() - 1)).uf2, expected);  // no final line end
  EXPECT_EQ(expected, expected_uf2({{0x1FF00, {{0xF0, counting(16, 0)}}},
                                    {0x10000, {{0, {0xAB, 0xCD, 0xEF, 0xAB}}}}}));
}

TEST(HexToUf2, ARecordAcrossAPageBoundaryFillsTwoPages) {
  const Converted c = convert(":1000F800000102030405060708090A0B0C0D0E0F80\n" + END);
  EXPECT_EQ(c.uf2, expected_uf2({{0, {{248, counting(8, 0)}}}, {256, {{0, counting(8, 8)}}}}));
  EXPECT_EQ(c.start, 248u);
}

TEST(HexToUf2, ARecordAcross64KiBCarriesIntoTheUpperAddress) {
  const Converted c = convert(":10FFF800000102030405060708090A0B0C0D0E0F81\n" + END);
  EXPECT_EQ(c.uf2,
            expected_uf2({{0xFF00, {{248, counting(8, 0)}}}, {0x10000, {{0, counting(8, 8)}}}}));
  // The same under an extended linear address.
  const Converted high =
      convert(":020000040002F8\n:10FFF800000102030405060708090A0B0C0D0E0F81\n" + END);
  EXPECT_EQ(high.uf2,
            expected_uf2({{0x2FF00, {{248, counting(8, 0)}}}, {0x30000, {{0, counting(8, 8)}}}}));
  EXPECT_EQ(high.start, 0x2FFF8u);
}

TEST(HexToUf2, ExtendedAddressesSetTheUpperAddressUntilTheNextOne) {
  const std::string data = ":0100000055AA\n";
  const Bytes linear = convert(":020000040001F9\n" + data + END).uf2;
  EXPECT_EQ(linear, expected_uf2({{0x10000, {{0, {0x55}}}}}));
  EXPECT_EQ(convert(":020000021000EC\n" + data + END).uf2, linear);
  EXPECT_EQ(convert(":02000002F0000C\n" + data + END).uf2,
            expected_uf2({{0xF0000, {{0, {0x55}}}}}));
  // Each record replaces the upper address; the last one before the data counts.
  EXPECT_EQ(convert(":020000021000EC\n:020000040000FA\n" + data + END).uf2,
            expected_uf2({{0, {{0, {0x55}}}}}));
  // Without its checksum, the last pair is not read as the address.
  EXPECT_EQ(refusal(":020000040001\n" + data + END),
            "Malformed HEX record at line 1: byte count 0x02 but 1 data byte follows");
}

TEST(HexToUf2, ASegmentThatDoesNotStartA64KiBRegionIsRefused) {
  EXPECT_EQ(refusal(":0100000055AA\n:020000020800F4\n" + END),
            "Unsupported extended segment address at line 2: 0x800 does not start a 64 KiB region");
  EXPECT_EQ(refusal(":020000021001EB\n"),
            "Unsupported extended segment address at line 1: 0x1001 "
            "does not start a 64 KiB region");
}

TEST(HexToUf2, NothingIsReadAfterTheEndOfFileRecordAndOtherTypesDoNothing) {
  const std::string data = ":0400100001020304E2\n";
  const Bytes expected = convert(data + END).uf2;
  EXPECT_EQ(convert(data + END + ":0400200001020304D2\n:020000040001F9\n").uf2, expected);
  // After the end, not even a malformed record is looked at.
  EXPECT_EQ(convert(data + END + ":0\n:020000020800F4\n").uf2, expected);
  // Start addresses (types 3 and 5) and unknown types carry nothing.
  EXPECT_EQ(convert(":0400000300001000E9\n" + data + ":04000005000000CD2A\n:0400000701020304EB\n" +
                    ":00000006FA\n" + END)
                .uf2,
            expected);
  // Without an end-of-file record the input just ends.
  EXPECT_EQ(convert(data).uf2, expected);
}

TEST(HexToUf2, TheFirstDataRecordSetsTheStartEvenWithoutDataBytes) {
  const Converted empty = convert(":00002000E0\n" + END);
  EXPECT_TRUE(empty.uf2.empty());
  EXPECT_EQ(empty.start, 0x20u);
  EXPECT_EQ(convert(":00003000D0\n:0400100001020304E2\n").start, 0x30u);
}

TEST(HexToUf2, WithoutADataRecordThereIsNoStart) {
  for (const std::string& hex :
       {END, ":020000040001F9\n" + END, std::string("\n"), std::string(":0400000300001000E9")}) {
    const Converted c = convert(hex);
    EXPECT_TRUE(c.uf2.empty()) << hex;
    EXPECT_EQ(c.start, std::nullopt) << hex;
  }
}

TEST(HexToUf2, ByteCountChecksumAndALoneLastDigitAreRefused) {
  // A corrupted record would flash wrong bytes: none is passed.
  struct Case {
    std::string hex;
    std::string message;
  };
  const Case cases[] = {
      {":010010000102030400\n",
       "Malformed HEX record at line 1: byte count 0x01 but 4 data bytes follow"},
      {":0400100001020304E3\n" + END,
       "Malformed HEX record at line 1: checksum 0xe3, should be 0xe2"},
      {":0400100001020305E2\n" + END,
       "Malformed HEX record at line 1: checksum 0xe2, should be 0xe1"},
      {":0400100001020304E2F\n",
       "Malformed HEX record at line 1: odd number of hexadecimal digits"},
      {":0400100001020304E2\n:0400100001020304E",
       "Malformed HEX record at line 2: odd number of hexadecimal digits"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.hex), c.message) << c.hex;
}

TEST(HexToUf2, BlankLinesAreSkippedAndALineWithoutItsColonIsRefused) {
  EXPECT_EQ(convert("\n\r\n \t\n:0400100001020304E2\n\n").uf2,
            convert(":0400100001020304E2\n").uf2);
  try {
    read_hex(":0400100001020304E2\n0400100001020304E2\n" + END);
    FAIL() << "accepted";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "Malformed HEX record at line 2: unexpected '0' at column 1");
  }
}

TEST(HexToUf2, PagesRevisitedAreMergedInFirstAppearanceOrder) {
  const std::string hex =
      ":0400000011111111B8\n"  // page 0
      ":040100002222222273\n"  // page 256
      ":02000200333396\n"      // page 0 again, later than page 256
      ":0100010044BA\n"        // page 0, over a byte written before
      ":020000040001F9\n"
      ":0100000055AA\n"  // page 0x10000
      ":020000040000FA\n"
      ":010105006693\n" +
      END;  // page 256 again
  const Converted c = convert(hex, 0x55114460);
  EXPECT_EQ(c.uf2, expected_uf2({{0, {{0, {0x11, 0x44, 0x33, 0x33}}}},
                                 {256, {{0, {0x22, 0x22, 0x22, 0x22, 0, 0x66}}}},
                                 {0x10000, {{0, {0x55}}}}},
                                0x55114460));
  EXPECT_EQ(c.start, 0u);
}

TEST(HexToUf2, MalformedRecordsStopWithTheLineNumber) {
  struct Case {
    std::string hex;
    std::string message;
  };
  const std::string ok = ":0400100001020304E2\n";
  const Case cases[] = {
      {ok + ":\n", "Malformed HEX record at line 2: fewer than four byte pairs"},
      {ok + "\n" + ":000000\n", "Malformed HEX record at line 3: fewer than four byte pairs"},
      {":0000000\r\n", "Malformed HEX record at line 1: odd number of hexadecimal digits"},
      {":0400100001020304E2F\r\n",
       "Malformed HEX record at line 1: odd number of hexadecimal digits"},
      {":00000001\r\r\n", "Malformed HEX record at line 1: ':' or CR inside the record"},
      {":0400100001020304E2:00000001FF\n",
       "Malformed HEX record at line 1: ':' or CR inside the record"},
      {":04001\r00001020304E2\n", "Malformed HEX record at line 1: ':' or CR inside the record"},
      {":0400100001020304E2\r:00000001FF\r",
       "Malformed HEX record at line 1: ':' or CR inside the record"},
      {ok + ":00000004FC\n", "Malformed HEX record at line 2: extended address record too short"},
      {":0100000210ED\n", "Malformed HEX record at line 1: extended address record too short"},
      {":00000000\n", "Malformed HEX record at line 1: no checksum after the record type"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(is_hex(bytes_of(c.hex))) << c.hex;
    EXPECT_EQ(refusal(c.hex), c.message) << c.hex;
  }
}

TEST(HexToUf2, DataPastThe32BitRangeFailsToEncode) {
  EXPECT_EQ(refusal(":02000004FFFFFC\n:02FFFF000102FD\n"),
            "Target address 0x100000000 does not fit in 32 bits");
  // Data ending exactly at the top is fine.
  EXPECT_EQ(convert(":02000004FFFFFC\n:01FFFF000100\n").uf2,
            expected_uf2({{0xFFFFFF00, {{255, {1}}}}}));
}

}  // namespace
}  // namespace uf2kit
