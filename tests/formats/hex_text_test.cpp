// Intel HEX as real tools write it: trailing blanks, blank lines and a final
// Ctrl-Z; texts that begin with ':' but are not HEX; and what describe_hex
// finds in a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/image_info.h>

namespace uf2kit {
namespace {

const std::string CLEAN =
    ":020000040800F2\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":0400100010111213A6\n"
    ":0400000508000041AE\n"
    ":00000001FF\n";

// Each line of `text` with `tail` put before its line feed.
std::string with_line_tails(const std::string& text, const std::string& tail) {
  std::string out;
  for (const char ch : text) out += ch == '\n' ? tail + "\n" : std::string(1, ch);
  return out;
}

bool same_pages(const PageImage& a, const PageImage& b) {
  if (a.pages().size() != b.pages().size() || a.start_address != b.start_address) return false;
  for (std::size_t i = 0; i < a.pages().size(); ++i)
    if (a.pages()[i].addr != b.pages()[i].addr || a.pages()[i].bytes != b.pages()[i].bytes)
      return false;
  return true;
}

std::string broken_hex_message(const std::string& text) {
  try {
    refuse_broken_hex(bytes_of(text));
  } catch (const ConversionError& error) {
    return error.what();
  }
  return "(not refused)";
}

TEST(HexText, WhatToolsAddAroundTheRecordsIsAcceptedAndChangesNothing) {
  const PageImage clean = read_hex(CLEAN);
  const std::string dressed[] = {
      with_line_tails(CLEAN, " "),
      with_line_tails(CLEAN, "\t \t"),
      with_line_tails(CLEAN, "\r"),
      with_line_tails(CLEAN, "  \r"),
      with_line_tails(CLEAN, "\r  "),
      with_line_tails(CLEAN, "\n   \n\t"),  // blank lines, empty and not, after each line
      CLEAN + "\x1A",
      with_line_tails(CLEAN, " \r") + "\x1A",
      CLEAN.substr(0, CLEAN.size() - 1) + "\x1A",  // no line feed before the Ctrl-Z
  };
  for (const std::string& text : dressed) {
    EXPECT_TRUE(is_hex(bytes_of(text))) << text;
    EXPECT_NO_THROW(refuse_broken_hex(bytes_of(text))) << text;
    EXPECT_TRUE(same_pages(read_hex(text), clean)) << text;
  }
}

// A text that starts as HEX is HEX: a blank or Ctrl-Z anywhere else is refused.
TEST(HexText, BlanksOrCtrlZAnywhereElseAreRefused) {
  const std::string refused[] = {
      ":0400100010 1112138E\n",               // a space inside a record
      ":0400100010111213A6\n :00000001FF\n",  // a blank before a record
      "\t:00000001FF\n",                      // a tab first
      ":0400100010111213A6\x1A\n",            // a Ctrl-Z before the end
      ":0400100010111213A6\n\x1A\x1A",        // two of them
      ":0400100010111213A6\n\f",              // another control character
  };
  for (const std::string& text : refused) {
    EXPECT_TRUE(is_hex(bytes_of(text))) << text;
    EXPECT_THROW(read_hex(text), ConversionError) << text;
  }
}

TEST(HexText, BlanksInsideARecordOrAfterALoneDigitAreRefused) {
  // A lone last digit with blanks after it is refused, as one before a CR is.
  try {
    read_hex(":0400100010111213 8E \n");
    FAIL() << "accepted";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "Malformed HEX record at line 1: unexpected space at column 18");
  }
  try {
    read_hex(":0400100010111213A68  \n");
    FAIL() << "accepted";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "Malformed HEX record at line 1: odd number of hexadecimal digits");
  }
}

TEST(HexText, BrokenHexTextIsRefusedNamingLineAndCharacter) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {":0400100010111213 8E\n", "Malformed HEX record at line 1: unexpected space at column 18"},
      {CLEAN.substr(0, CLEAN.size() - 12) + ":0400100010111213G8E\n:00000001FF\n",
       "Malformed HEX record at line 5: unexpected 'G' at column 18"},
      {":0400100010111213A6\r\n\r\n  :00000001FF\r\n",
       "Malformed HEX record at line 3: unexpected space at column 1"},
      {":10000000 tab\there\n", "Malformed HEX record at line 1: unexpected space at column 10"},
      {": this is a text\n", "Malformed HEX record at line 1: unexpected space at column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(broken_hex_message(c.text), c.message) << c.text;
}

TEST(HexText, OnlyTextsBeginningWithAColonAreRefused) {
  // A raw image that begins with 0x3A holds other bytes too: it stays a raw image.
  const std::string left_alone[] = {
      std::string(":\x00\x20\x01\x08", 5),  // a vector table's first bytes
      ":0400100010111213 8E\n\xC3\xA9",     // UTF-8: not ASCII
      ":0400100010111213 8E\n\x1A\x1A",     // a Ctrl-Z not last
      ":0400100010111213A6\n\x7F",          // DEL
      "x:00000001FF\n",                     // does not begin with ':'
      CLEAN,                                // HEX
      "",
  };
  for (const std::string& text : left_alone)
    EXPECT_EQ(broken_hex_message(text), "(not refused)") << text;
}

// Good HEX text longer than two of the character scan's 4 KiB slices, 16
// data bytes a record: 44 characters a line, with no extended address
// record before them, so that the offsets below fall inside records.
std::string long_hex() {
  const std::string text = test::hex_of(test::random_bytes(4096, 21), 0x1000);
  const std::string upper = ":020000040000FA\n";
  return text.starts_with(upper) ? text.substr(upper.size()) : text;
}

// The message read_hex stops with, or "(read)".
std::string read_refusal(const std::string& text) {
  try {
    read_hex(text);
  } catch (const ConversionError& error) {
    return error.what();
  }
  return "(read)";
}

TEST(HexText, AStrayCharacterIsFoundWhereverItStands) {
  const std::string good = long_hex();
  ASSERT_GT(good.size(), 8192u + 100);
  ASSERT_TRUE(is_hex(bytes_of(good)));
  // Edges of the 16-byte vectors and of the slices the scan takes them in.
  const std::size_t offsets[] = {
      1, 15, 16, 17, 4095, 4096, 4100, 8191, 8192, 8193, good.size() - 17, good.size() - 3};
  struct Stray {
    char c;
    const char* name;
  };
  for (const std::size_t offset : offsets) {
    const std::size_t line_start = good.rfind('\n', offset) + 1;
    const std::size_t line =
        static_cast<std::size_t>(std::count(good.begin(), good.begin() + offset, '\n')) + 1;
    const std::size_t column = offset - line_start + 1;
    // Inside a record: a digit after the ':' with more before the line feed.
    ASSERT_TRUE(column > 1 && good[offset] != '\n' && good[offset + 1] != '\n') << offset;
    for (const Stray stray : {Stray{'G', "'G'"}, Stray{' ', "space"}, Stray{'g', "'g'"}}) {
      std::string text = good;
      text[offset] = stray.c;
      const std::string message = "Malformed HEX record at line " + std::to_string(line) +
                                  ": unexpected " + stray.name + " at column " +
                                  std::to_string(column);
      EXPECT_EQ(read_refusal(text), message) << offset << " " << stray.name;
      EXPECT_EQ(broken_hex_message(text), message) << offset;
    }
    // A byte that is not text: refused by read_hex where the first line still
    // starts as HEX, else a binary image refuse_broken_hex leaves alone.
    for (const char binary : {'\0', '\x80', '\xFF'}) {
      std::string text = good;
      text[offset] = binary;
      char name[16];
      std::snprintf(name, sizeof name, "byte 0x%02x", static_cast<unsigned char>(binary));
      EXPECT_EQ(read_refusal(text), "Malformed HEX record at line " + std::to_string(line) +
                                        ": unexpected " + name + " at column " +
                                        std::to_string(column))
          << offset;
      EXPECT_EQ(is_hex(bytes_of(text)), offset > 2) << offset;
      EXPECT_EQ(broken_hex_message(text), "(not refused)") << offset;
    }
  }
  // The first byte decides whether the text can be HEX at all.
  std::string text = good;
  text[0] = 'G';
  EXPECT_FALSE(is_hex(bytes_of(text)));
  EXPECT_EQ(broken_hex_message(text), "(not refused)");
}

TEST(HexText, ABadPairAnywhereInALongRecordIsRefused) {
  // 255 data bytes: the pairs are decoded many at a time.
  const std::string record = test::hex_of(test::random_bytes(255, 5), 0, {.per_record = 255});
  ASSERT_NO_THROW(read_hex(record));
  for (std::size_t at = 1; at < record.find('\n'); ++at) {
    std::string broken = record;
    broken[at] = ':';
    try {
      read_hex(broken);
      ADD_FAILURE() << at;
    } catch (const ConversionError& error) {
      EXPECT_STREQ(error.what(), "Malformed HEX record at line 1: ':' or CR inside the record")
          << at;
    }
  }
}

TEST(HexText, EveryRecordIsChecked) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {":040010000102030400\n", "Malformed HEX record at line 1: checksum 0x00, should be 0xe2"},
      {CLEAN.substr(0, 60) + ":10000000000102030405060708090A0B0C0D0E0F79\n",
       "Malformed HEX record at line 3: checksum 0x79, should be 0x78"},
      {":2000100001020304C2\n",
       "Malformed HEX record at line 1: byte count 0x20 but 4 data bytes follow"},
      {":020000040001\n",
       "Malformed HEX record at line 1: byte count 0x02 but 1 data byte follows"},
      {":0400100001020304E2F\n",
       "Malformed HEX record at line 1: odd number of hexadecimal digits"},
      {":0400100001020304E2F", "Malformed HEX record at line 1: odd number of hexadecimal digits"},
      {":00003000\n", "Malformed HEX record at line 1: no checksum after the record type"},
      {":0100000400FB\n", "Malformed HEX record at line 1: extended address record too short"},
      {":0400100001020304E2\n:0000000",
       "Malformed HEX record at line 2: odd number of hexadecimal digits"},
      {":00000001FE\n", "Malformed HEX record at line 1: checksum 0xfe, should be 0xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_refusal(c.text), c.message) << c.text;
    try {
      describe_hex(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ConversionError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(HexText, WhatFollowsTheEndOfFileRecordIsNeverRead) {
  const PageImage clean = read_hex(CLEAN);
  const std::string padded[] = {
      CLEAN + std::string(300, '\0'),
      CLEAN + std::string(5000, '\xFF'),
      CLEAN + "\x1A\x1A\x1A\x1A",
      CLEAN + "# firmware 1.2 \xE2\x80\x94 built by CI\n",
      CLEAN.substr(0, CLEAN.size() - 1) + std::string(128, '\x1A'),  // right after the checksum
      CLEAN.substr(0, CLEAN.size() - 1) + "\r\n" + std::string(9000, '\0'),
      CLEAN + ":10000000 not a record\n",
      CLEAN.substr(0, CLEAN.size() - 1) + " ; end\n",
  };
  for (const std::string& text : padded) {
    EXPECT_TRUE(is_hex(bytes_of(text))) << text;
    EXPECT_NO_THROW(refuse_broken_hex(bytes_of(text))) << text;
    EXPECT_TRUE(same_pages(read_hex(text), clean)) << text;
    EXPECT_TRUE(has_end_of_file_record(text));
  }
  // A fault before the end-of-file record still counts, and a record cut off
  // before its checksum is not one.
  const std::string refused[] = {
      std::string(":0400100010111213G8E\n:00000001FF\n\0", 34),
      std::string(":00000001F\0\0", 12),
      ":00000001FG\n",
      ":000000\x1A\x1A",
  };
  for (const std::string& text : refused) {
    EXPECT_TRUE(is_hex(bytes_of(text))) << text;
    EXPECT_NE(read_refusal(text), "(read)") << text;
  }
  // An end-of-file record is checked like any other.
  EXPECT_EQ(read_refusal(":00000001FE\n\0\0"),
            "Malformed HEX record at line 1: checksum 0xfe, should be 0xff");
}

TEST(HexText, AFileWithoutAnEndOfFileRecordIsSeen) {
  EXPECT_FALSE(has_end_of_file_record(CLEAN.substr(0, CLEAN.size() - 12)));
  EXPECT_FALSE(has_end_of_file_record(""));
  EXPECT_FALSE(has_end_of_file_record(":00000001\n"));
  EXPECT_TRUE(has_end_of_file_record(CLEAN));
  EXPECT_TRUE(has_end_of_file_record(":00000001FF"));
  EXPECT_TRUE(has_end_of_file_record(":00000001FF\r\n\r\n\x1A"));
  EXPECT_TRUE(has_end_of_file_record(CLEAN + ":0400100001020304E2\n"));  // records after it
}

TEST(HexText, DescribeGivesRangesDataRecordsAndTheStartAddress) {
  const DataImageInfo info = describe_hex(CLEAN);
  ASSERT_EQ(info.ranges.size(), 1u);
  EXPECT_EQ(info.ranges[0].first, 0x08000000u);
  EXPECT_EQ(info.ranges[0].end, 0x08000014u);
  EXPECT_EQ(info.data_bytes, 20u);
  EXPECT_EQ(info.records, 2u);
  EXPECT_EQ(info.entry, 0x08000041u);

  // Runs out of order and overlapping are merged; an empty data record counts
  // as a record; a type 03 start gives segment * 16 + offset; nothing after
  // the end-of-file record is looked at.
  const std::string scattered =
      ":0400300001020304C2\n"
      ":02002000AABB79\n"
      ":04002E0001020304C4\n"
      ":00004000C0\n"
      ":0400000312345678E5\n"
      ":020000040001F9\n"
      ":01FFFF00AA57\n"
      ":00000001FF\n"
      ":04005000010203049E\n";
  const DataImageInfo parts = describe_hex(scattered);
  ASSERT_EQ(parts.ranges.size(), 3u);
  EXPECT_EQ(parts.ranges[0].first, 0x20u);
  EXPECT_EQ(parts.ranges[0].end, 0x22u);
  EXPECT_EQ(parts.ranges[1].first, 0x2Eu);
  EXPECT_EQ(parts.ranges[1].end, 0x34u);
  EXPECT_EQ(parts.ranges[2].first, 0x1FFFFu);
  EXPECT_EQ(parts.ranges[2].end, 0x20000u);
  EXPECT_EQ(parts.data_bytes, 11u);
  EXPECT_EQ(parts.records, 5u);
  EXPECT_EQ(parts.entry, 0x1234u * 16 + 0x5678u);
}

TEST(HexText, DescribeGivesNoStartWhenTheFileHasNone) {
  const DataImageInfo info = describe_hex(":03001000101112BA\n:00000001FF\n");
  EXPECT_FALSE(info.entry);
  EXPECT_EQ(info.records, 1u);
  EXPECT_EQ(info.data_bytes, 3u);
  EXPECT_THROW(describe_hex(":04001000:10111213\n"), ConversionError);
}

}  // namespace
}  // namespace uf2kit
