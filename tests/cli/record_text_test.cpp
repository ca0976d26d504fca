// Intel HEX and S-record text however it starts and ends, through detection
// and conversion with the built binary: a byte-order mark, blank lines,
// NUL padding and lower-case S-records are read; every fault before the end
// record is refused with its line and column; record text saved as UTF-16
// is refused by name. The UF2 expected comes from the tests' own model.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/binary_test.h"
#include "tests/support/uf2_model.h"

namespace uf2kit {
namespace {

using test::RunResult;

// The bytes 01 02 03 04 at 0x10, then the end record.
const std::string HEX = ":0400100001020304E2\n:00000001FF\n";
// The same four bytes at the same address as HEX. The count 07 covers two address bytes, four data
// bytes and the checksum; the checksum is the ones' complement of the sum: 07+00+10+01+02+03+04 =
// 0x21, giving DE. HEX takes the two's complement instead, hence its E2 for a sum of 0x1E.
const std::string SREC = "S107001001020304DE\nS9030000FC\n";
const std::string BOM = "\xEF\xBB\xBF";

std::string with_crlf(std::string text) {
  // The insertion moves the newline to at + 1, so the search resumes at at + 2; resuming any
  // earlier would find the same newline again and never end.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.insert(at, "\r");
  return text;
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char of 0x80 or
  // more can be, so the character goes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text in UTF-16 (little-endian unless told), with or without its mark.
std::string utf16(const std::string& text, bool big_endian, bool mark) {
  // Neither mark holds a NUL, so building the string from a plain literal keeps both bytes.
  std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  // Each byte becomes one 16-bit unit with a zero high byte, which is right for ASCII input only:
  // ':' becomes 3A 00 in little-endian order and 00 3A in big-endian.
  for (const char c : text) {
    out += big_endian ? '\0' : c;
    out += big_endian ? c : '\0';
  }
  return out;
}

// The records start at 0x10, but the expected block covers the whole 256-byte page from address 0:
// the data sits at offsets 16 to 19 and zeros fill the rest.
Bytes expected_uf2() {
  Bytes page(256, 0);
  for (int i = 0; i < 4; ++i) page[16 + i] = static_cast<std::uint8_t>(i + 1);
  return test::uf2_of_image(page, 0, std::nullopt);
}

struct Shape {
  const char* name;
  std::string text;
};

using RecordText = test::BinaryTest;

TEST_F(RecordText, ShapesThatAreRecordTextConvertAsTheCleanText) {
  const Shape shapes[] = {
      {"HEX after a UTF-8 mark", BOM + HEX},
      {"S-record after a UTF-8 mark", BOM + SREC},
      {"HEX after blank lines", "\n\r\n \t\n" + HEX},
      {"S-record after a mark and blank lines", BOM + "\r\n  \r\n" + with_crlf(SREC)},
      {"HEX padded with NULs", HEX + std::string(300, '\0')},
      {"S-record padded with NULs after a Ctrl-Z", SREC + "\x1A" + std::string(7, '\0')},
      {"lower-case S-records", lower(SREC)},
      {"lower-case S-records with CRLF", with_crlf(lower(SREC))},
      {"HEX with CRLF and a mark", BOM + with_crlf(HEX)},
  };
  // The input is named "in", without an extension, so the name gives no hint of the format.
  for (const Shape& shape : shapes) {
    test::write_bytes(file("in"), bytes_of(shape.text));
    // The variable hides the fixture's run() within its own initializer, so the call needs this->.
    const RunResult run = this->run({"-c", "in", "-o", "out.uf2"});
    EXPECT_EQ(run.status, 0) << shape.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << shape.name;
    // The reported start is the first record's address, 0x10, although the block written begins at
    // 0.
    EXPECT_EQ(run.out,
              "Converting to uf2, output size: 512, start address: 0x10\n"
              "Wrote 512 bytes to out.uf2.\n")
        << shape.name;
    EXPECT_EQ(test::read_bytes(file("out.uf2")), expected_uf2()) << shape.name;
  }
}

struct Fault {
  const char* name;
  std::string text;
  // Counted from 1, as columns are.
  std::size_t line;
  std::string what;  // the message after its line
};

TEST_F(RecordText, EveryFaultBeforeTheEndRecordIsRefusedWithItsPlace) {
  const std::string hex_data = ":0400100001020304E2\n";
  const std::string srec_data = "S107001001020304DE\n";
  // Columns count characters from 1 and leave out a leading byte-order mark: ":04001000010" is 12
  // characters, so the 0xFF after it is at column 13. The literals are split after "\xFF" and
  // "\x80" because a hex escape would otherwise swallow the hex digits that follow.
  const Fault faults[] = {
      {"HEX with a stray 0xFF",
       ":04001000010\xFF"
       "20304E2\n:00000001FF\n",
       1, "unexpected byte 0xff at column 13"},
      {"HEX cut short and padded with NULs", hex_data + ":04002000AB" + std::string(40, '\0'), 2,
       "byte count 0x04 but 0 data bytes follow"},
      {"HEX with a NUL inside a record", ":04001000" + std::string(1, '\0') + "01020304E2\n", 1,
       "unexpected byte 0x00 at column 10"},
      {"HEX with a comment line", hex_data + "# built by hand\n:00000001FF\n", 2,
       "unexpected '#' at column 1"},
      {"HEX with text after a record", ":0400100001020304E2 data\n:00000001FF\n", 1,
       "unexpected space at column 20"},
      {"HEX after a mark with a space before the record", BOM + " " + HEX, 1,
       "unexpected space at column 1"},
      {"HEX with a line that lost its colon", hex_data + "00000001FF\n", 2,
       "unexpected '0' at column 1"},
      {"S-record with text after the S0 record", "S00600004844521B header\n" + SREC, 1,
       "unexpected space at column 17"},
      {"S-record with a comment line", srec_data + "; checksum fixed by hand\nS9030000FC\n", 2,
       "unexpected ';' at column 1"},
      {"lower-case S-record with a stray byte",
       "s1070010010\x80"
       "203"
       "04de\ns9030000fc\n",
       1, "unexpected byte 0x80 at column 12"},
      {"S-record padded with NULs after a cut", srec_data + "S10700200102" + std::string(9, '\0'),
       2, "byte count 0x7 but 0x4 bytes follow it"},
  };
  for (const Fault& fault : faults) {
    test::write_bytes(file("in"), bytes_of(fault.text));
    const RunResult run = this->run({"-c", "in", "-o", "out.uf2"});
    EXPECT_EQ(run.status, 1) << fault.name;
    // Not even the "Converting" line may appear, so the fault has to be found before conversion is
    // announced.
    EXPECT_EQ(run.out, "") << fault.name;
    // The line as "line N" or as "in:N", the column in the message itself.
    const std::string line = std::to_string(fault.line);
    EXPECT_TRUE(run.err.find("line " + line + ": ") != std::string::npos ||
                run.err.find(":" + line + ": ") != std::string::npos)
        << fault.name << ": " << run.err;
    // The newline ties the expected text to the end of its line, so a message with anything added
    // after it fails.
    EXPECT_NE(run.err.find(fault.what + "\n"), std::string::npos) << fault.name << ": " << run.err;
    // Only the input may remain: a refused run leaves neither out.uf2 nor a temporary file.
    EXPECT_EQ(entries(), std::vector<std::string>{"in"}) << fault.name;
  }
}

TEST_F(RecordText, RecordTextInUtf16IsRefusedByName) {
  const Shape shapes[] = {
      {"HEX, UTF-16LE with its mark", utf16(with_crlf(HEX), false, true)},
      {"HEX, UTF-16LE without a mark", utf16(HEX, false, false)},
      {"S-record, UTF-16BE with its mark", utf16(SREC, true, true)},
      {"S-record, UTF-16BE without a mark", utf16(with_crlf(SREC), true, false)},
      {"HEX, UTF-16LE after blank lines", utf16("\r\n" + HEX, false, true)},
  };
  for (const Shape& shape : shapes) {
    test::write_bytes(file("fw.hex"), bytes_of(shape.text));
    // Conversion and --info must give the same refusal. The vector type is spelled out because the
    // loop cannot deduce an element type from nested braces.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "fw.hex", "-o", "out.uf2"},
          std::vector<std::string>{"--info", "fw.hex"}}) {
      const RunResult run = this->run(args);
      EXPECT_EQ(run.status, 1) << shape.name;
      EXPECT_EQ(run.out, "") << shape.name;
      EXPECT_EQ(run.err, "fw.hex is UTF-16 text; save it as ASCII or UTF-8\n") << shape.name;
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"fw.hex"}) << shape.name;
  }
}

// What is no record text stays a binary image, converted byte for byte.
TEST_F(RecordText, OtherInputsKeepTheBinaryRule) {
  // Near misses of the cases above: a UTF-16 mark without records behind it, a ':' (0x3A) among
  // NULs, and a comment that comes before the first record instead of after it. The explicit
  // lengths 8 and 6 keep the NULs; without them the strings would stop at the first one, the
  // second being empty.
  const Shape shapes[] = {
      {"FF FE then binary data", std::string("\xFF\xFE\x01\x02\x03\x04\x00\x00", 8)},
      {"UTF-16 prose", utf16("hello, board\r\n", false, true)},
      {"NUL bytes within binary data", std::string("\x00\x20\x00\x20\x3A\x00", 6)},
      {"a comment line before the records", "# firmware\n" + HEX},
  };
  for (const Shape& shape : shapes) {
    test::write_bytes(file("in"), bytes_of(shape.text));
    const RunResult run = this->run({"-c", "in", "-o", "out.uf2"});
    EXPECT_EQ(run.status, 0) << shape.name << ": " << run.err;
    // The whole input, marks and comment line included, is the image and is placed at 0x2000. Even
    // the intact HEX records after "# firmware" are copied as text, so their address 0x10 plays no
    // part.
    EXPECT_EQ(test::read_bytes(file("out.uf2")),
              test::uf2_of_image(bytes_of(shape.text), 0x2000, std::nullopt))
        << shape.name;
  }
}

}  // namespace
}  // namespace uf2kit
