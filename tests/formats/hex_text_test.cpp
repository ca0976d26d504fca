// Intel HEX as real tools write it: trailing blanks, blank lines and a final
// Ctrl-Z; texts that begin with ':' but are not HEX; and what describe_hex
// finds in a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/image_info.h>

namespace uf2kit {
namespace {

const std::string CLEAN =
    ":020000040800F2\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":04001000101112138E\n"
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

TEST(HexText, BlanksOrCtrlZAnywhereElseAreNotHex) {
  const std::string not_hex[] = {
      ":0400100010 1112138E\n",               // a space inside a record
      ":04001000101112138E\n :00000001FF\n",  // a blank before a record
      "\t:00000001FF\n",                      // a tab first
      ":00000001FF\x1A\n",                    // a Ctrl-Z before the end
      ":00000001FF\n\x1A\x1A",                // two of them
      ":00000001FF\n\f",                      // another control character
  };
  for (const std::string& text : not_hex) EXPECT_FALSE(is_hex(bytes_of(text))) << text;
}

TEST(HexText, BlanksInsideARecordOrAfterALoneDigitAreRefused) {
  // A lone last digit with blanks after it is refused, as one before a CR is.
  try {
    read_hex(":0400100010111213 8E \n");
    FAIL() << "accepted";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(),
                 "Malformed HEX record at line 1: unexpected space inside the record");
  }
  try {
    read_hex(":04001000101112138E8  \n");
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
      {CLEAN + ":0400100010111213G8E\n",
       "Malformed HEX record at line 6: unexpected 'G' at column 18"},
      {":00000001FF\r\n\r\n  :00000001FF\r\n",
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
      ":04001000101112138E\n\x7F",          // DEL
      " :00000001FF\n",                     // does not begin with ':'
      CLEAN,                                // HEX
      "",
  };
  for (const std::string& text : left_alone)
    EXPECT_EQ(broken_hex_message(text), "(not refused)") << text;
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
      ":0400000312345678E6\n"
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
  const DataImageInfo info = describe_hex(":0400100010111213\n:00000001FF\n");
  EXPECT_FALSE(info.entry);
  EXPECT_EQ(info.records, 1u);
  EXPECT_EQ(info.data_bytes, 3u);  // the last pair is the checksum, here absent
  EXPECT_THROW(describe_hex(":04001000:10111213\n"), ConversionError);
}

}  // namespace
}  // namespace uf2kit
