// The S-record reader on records written out here: data at 16-, 24- and 32-bit
// addresses, the records that carry nothing, and the records it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include <uf2kit/error.h>
#include <uf2kit/format.h>
#include <uf2kit/image_info.h>
#include <uf2kit/srec.h>

namespace uf2kit {
namespace {

// One record of `type` with a correct byte count and checksum, and a line end.
std::string record(char type, std::uint32_t address, const std::vector<std::uint8_t>& data) {
  const std::size_t address_bytes = std::string("0159").find(type) != std::string::npos  ? 2
                                    : std::string("268").find(type) != std::string::npos ? 3
                                                                                         : 4;
  return test::srec_record(type, address_bytes, address, data) + "\n";
}

std::vector<std::uint64_t> page_addresses(const PageImage& image) {
  std::vector<std::uint64_t> addresses;
  for (const Block& page : image.pages()) addresses.push_back(page.addr);
  return addresses;
}

std::string refusal(const std::string& text) {
  try {
    read_srec(text);
  } catch (const ConversionError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(Srec, RecordsLikeSrecordToolsWriteThemAreSrecords) {
  struct Case {
    std::string text;
    bool srec;
  };
  const std::string ok = record('0', 0, {'h', 'i'}) + record('1', 0x10, {1, 2});
  const Case cases[] = {
      {ok, true},
      {"S9030000FC", true},
      {"S00600004844521B\r\n\r\n" + ok, true},
      {ok + "  \t\n\n \n", true},  // trailing blanks and blank lines
      {ok + "\x1A", true},         // a final Ctrl-Z
      // The first line decides: a flaw further on is read_srec's to refuse.
      {ok + "S1 05\n", true},
      {ok + "\x1A\n", true},
      {ok + ":00000001FF\n", true},
      {"S1050010010G00\n", true},            // a letter for a digit
      {"S1050010010200\rS9030000FC", true},  // CR-only line ends
      {"S9030000FC\n" + std::string(64, '\0'), true},
      {"", false},
      {"S", false},
      {"SX", false},
      {"S1", false},
      {"S1\n", false},
      {"s1050010010200\n", true},           // lower-case 's'
      {"\xEF\xBB\xBF\r\n \n" + ok, true},   // a byte-order mark and blank lines
      {" " + ok, true},                     // a leading blank, which read_srec refuses
      {"S00600004844521B header\n", true},  // text after the record: read_srec refuses it
      {"# S-records\n" + ok, false},        // only blank lines are passed over
      {"S1 05\n", false},                   // blank inside the first record
      {"S1 is where it starts\n", false},
      {std::string("S10500\x00\x01\x02", 9), true},  // read_srec refuses the NUL
      {std::string("S1\x00\x01\x02", 5), false},     // binary data
      {"Some text\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_srec(bytes_of(c.text)), c.srec) << c.text;
}

TEST(Srec, DataOfAllThreeAddressSizesLandsInPages) {
  const std::string text = record('0', 0, {'f', 'w'}) + record('1', 0x10, {1, 2, 3, 4}) +
                           record('2', 0x012345, {5, 6}) + record('3', 0x08000100, {7, 8, 9}) +
                           record('5', 3, {}) + record('7', 0x08000100, {}) +
                           record('1', 0x20, {0xEE});
  ASSERT_EQ(detect_format(bytes_of(text)), Format::srec);
  const PageImage image = read_srec(text);
  // Pages in the order they first receive data, as for Intel HEX; nothing after the S7.
  EXPECT_EQ(page_addresses(image), (std::vector<std::uint64_t>{0, 0x12300, 0x08000100}));
  EXPECT_EQ(test::memory_of(image, 0x10, 5), (Bytes{1, 2, 3, 4, 0}));
  EXPECT_EQ(test::memory_of(image, 0x20, 1), (Bytes{0}));
  EXPECT_EQ(test::memory_of(image, 0x012345, 2), (Bytes{5, 6}));
  EXPECT_EQ(test::memory_of(image, 0x08000100, 3), (Bytes{7, 8, 9}));
  EXPECT_EQ(image.start_address, 0x10u);

  const DataImageInfo info = describe_srec(text);
  ASSERT_EQ(info.ranges.size(), 3u);
  EXPECT_EQ(info.ranges[0].first, 0x10u);
  EXPECT_EQ(info.ranges[0].end, 0x14u);
  EXPECT_EQ(info.ranges[2].first, 0x08000100u);
  EXPECT_EQ(info.ranges[2].end, 0x08000103u);
  EXPECT_EQ(info.data_bytes, 9u);
  EXPECT_EQ(info.records, 3u);
  EXPECT_EQ(info.entry, 0x08000100u);
}

TEST(Srec, LineEndsBlanksAndCtrlZDoNotChangeThePages) {
  const std::string lf = record('1', 0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) +
                         record('2', 0x10000, {0x55}) + record('8', 0x10000, {});
  std::string crlf_blanks;
  for (const char ch : lf)
    crlf_blanks += ch == '\n' ? std::string(" \t\r\n\n") : std::string(1, ch);
  crlf_blanks += "\x1A";
  ASSERT_TRUE(is_srec(bytes_of(crlf_blanks)));
  const PageImage plain = read_srec(lf);
  const PageImage dressed = read_srec(crlf_blanks);
  EXPECT_EQ(page_addresses(plain), (std::vector<std::uint64_t>{0xFF00, 0x10000}));
  EXPECT_EQ(page_addresses(dressed), page_addresses(plain));
  EXPECT_EQ(test::memory_of(dressed, 0xFFF8, 16), test::memory_of(plain, 0xFFF8, 16));
  // The record crossing 64 KiB goes on at 0x10000, and the S2 record wins there.
  EXPECT_EQ(test::memory_of(plain, 0xFFFE, 4), (Bytes{7, 8, 0x55, 10}));
  EXPECT_EQ(describe_srec(crlf_blanks).entry, 0x10000u);
}

TEST(Srec, BrokenRecordsAreRefusedNamingTheLine) {
  const std::string ok = record('1', 0x10, {1, 2});  // S10500100102E7
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {ok + "S10500100102E8\n", "Malformed S-record at line 2: checksum 0xe8, should be 0xe7"},
      {ok + ok + "S10600100102E7\n",
       "Malformed S-record at line 3: byte count 0x6 but 0x5 bytes follow it"},
      {ok + "S10500100102E\n", "Malformed S-record at line 2: odd number of hexadecimal digits"},
      {"S1050010010GE7\n", "Malformed S-record at line 1: unexpected 'G' at column 12"},
      {"S1050010 102E7\n", "Malformed S-record at line 1: unexpected space at column 9"},
      {ok + "\n" + "S4050010010203\n", "Malformed S-record at line 3: unknown record type S4"},
      {"S304001001EA\n", "Malformed S-record at line 1: too short for its address and checksum"},
      {"S1\n", "Malformed S-record at line 1: no byte count"},
      {ok + "hello\n", "Malformed S-record at line 2: unexpected 'h' at column 1"},
      {ok + "SX\n", "Malformed S-record at line 2: unexpected 'X' at column 2"},
      // Records that carry nothing are checked as well.
      {"S0030000FD\n", "Malformed S-record at line 1: checksum 0xfd, should be 0xfc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.text), c.message) << c.text;
    EXPECT_THROW(describe_srec(c.text), ConversionError) << c.text;
  }
}

// S-record text as it reaches users: a typo, line ends from another system,
// anything after the termination record.
TEST(Srec, AFlawBeforeTheTerminationRecordIsRefusedAndNothingAfterItIsRead) {
  const std::string data = "S1130000000102030405060708090A0B0C0D0E0F74\n";
  const std::string end = "S9030000FC\n";
  ASSERT_EQ(refusal(data + end), "(accepted)");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case refused[] = {
      {"S1130000000102030405060708090A0B0C0D0E0G74\n" + end,
       "Malformed S-record at line 1: unexpected 'G' at column 40"},
      {"S1130000000102030405060708090A0B0C0D0E0F74\rS9030000FC\r",
       "Malformed S-record at line 1: unexpected CR at column 43"},
      {data + std::string("S1\x00\n", 4) + end,
       "Malformed S-record at line 2: unexpected byte 0x00 at column 3"},
      {data + "S1130010000102030405060708090A0B0C0D0E0F64 ; note\n" + end,
       "Malformed S-record at line 2: unexpected space at column 43"},
  };
  for (const Case& c : refused) {
    ASSERT_TRUE(is_srec(bytes_of(c.text))) << c.text;
    EXPECT_EQ(refusal(c.text), c.message) << c.text;
  }
  const std::string after_the_end[] = {
      data + end + "S1130000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n",
      data + end + "garbage \xC3\xA9\n",
      data + end + std::string(300, '\0'),
      data + end + std::string(7, '\x1A'),
      data + "S9030000FC" + std::string(100, '\xFF'),
      data + "S9030000FC ; end\r\n",
      data + "S9030000FC\rS1130000FF\r",
  };
  const PageImage expected = read_srec(data + end);
  for (const std::string& text : after_the_end) {
    ASSERT_TRUE(is_srec(bytes_of(text))) << text;
    const PageImage image = read_srec(text);
    ASSERT_EQ(image.pages().size(), 1u) << text;
    EXPECT_EQ(image.pages()[0].bytes, expected.pages()[0].bytes) << text;
    EXPECT_EQ(describe_srec(text).entry, 0u) << text;
  }
}

TEST(Srec, DataEndingAtTheTopOf32BitsIsKeptAndPastItStillRead) {
  // The address field is 32 bits wide; a record may run past its top, which
  // the UF2 encoding then refuses as it does for Intel HEX.
  const PageImage image = read_srec(record('3', 0xFFFFFFFE, {1, 2, 3}));
  EXPECT_EQ(page_addresses(image), (std::vector<std::uint64_t>{0xFFFFFF00, 0x100000000}));
  // Described, it is refused as its conversion is.
  try {
    describe_srec(record('3', 0xFFFFFFFE, {1, 2, 3}));
    ADD_FAILURE() << "described";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "Target address 0x100000000 does not fit in 32 bits");
  }
  const DataImageInfo info = describe_srec(record('3', 0xFFFFFFFE, {1, 2}));
  ASSERT_EQ(info.ranges.size(), 1u);
  EXPECT_EQ(info.ranges[0].end, 0x100000000u);
}

}  // namespace
}  // namespace uf2kit
