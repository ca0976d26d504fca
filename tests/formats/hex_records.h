// Intel HEX records made by hand for the tests of the HEX reader's threads
// and windows, and what a read of them gives, to compare reads by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/error.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2.h>

namespace uf2kit::test {

// One Intel HEX record, its byte count and checksum worked out here.
inline std::string record(std::uint8_t type, std::uint16_t address,
                          const std::vector<std::uint8_t>& data) {
  // The count is a single byte, so data longer than 255 bytes would wrap it and give a record
  // whose count disagrees with its digits. The address goes in high byte first, as the format has
  // it.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The checksum is the two's complement of the sum of the bytes before it, so a whole record adds
  // up to 0 modulo 256. Count 0, address 0 and type 1 add up to 1, which gives 0xFF, as in END.
  std::uint8_t sum = 0;
  for (const std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  bytes.push_back(static_cast<std::uint8_t>(-sum));
  std::string line = ":";
  // Records hold bare digits, so the two characters in front of them are cut off.
  for (const std::uint8_t b : bytes) line += format_hex(b, 2).substr(2);
  return line + "\n";
}

// A `count` of 0 gives a data record that has an address but no bytes.
inline std::string data(std::uint16_t address, std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  // Neighbouring bytes differ by 7 modulo 256, so a byte stored one place off shows up in a
  // comparison. Seed 1 gives 31, 38, 45 and so on.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return record(0, address, bytes);
}

// `upper` becomes bits 16 to 31 of the addresses that follow: after linear(0x0801), a record at
// 0x0000 lands at 0x08010000.
inline std::string linear(std::uint16_t upper) {
  return record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

// `base` counts in units of 16 bytes, so segment(0x1000) moves what follows to 0x10000. The reader
// takes only multiples of 0x1000; 0x1234 would mean 0x12340, which does not start 64 KiB, and
// serves as a refusal case below.
inline std::string segment(std::uint16_t base) {
  return record(2, 0, {static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base)});
}

inline const std::string END = ":00000001FF\n";

// Records of 16 bytes from `address` on, `count` of them.
inline std::string run(std::uint16_t address, std::size_t count, std::uint8_t seed) {
  // The address wraps at 16 bits and no extended record is added. run(0xFFC0, 8, 2) writes four
  // records up to 0xFFFF and the other four from 0x0000 under the same upper address. Each record
  // has its own seed, so swapped records are noticed.
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text +=
        data(static_cast<std::uint16_t>(address + 16 * i), 16, static_cast<std::uint8_t>(seed + i));
  return text;
}

// What a read gives: its pages in order and its start address, or its refusal.
struct Read {
  // Runs parallel to `bytes`: entry i of both describes the same page.
  std::vector<std::uint64_t> addresses;
  std::vector<std::array<std::uint8_t, UF2_PAGE_SIZE>> bytes;
  std::optional<std::uint32_t> start;
  // Empty when the text was accepted. The full message is kept, so two reads that refuse a text
  // must also name the same line and reason.
  std::string refusal;

  // Vectors compare element by element, so the same pages in another order make two reads unequal.
  bool operator==(const Read&) const = default;
};

// Takes any callable that returns a PageImage, so that different readers pass through the same
// code. Exceptions other than ConversionError go on to the caller.
template <typename Reader>
Read read_with(Reader&& reader) {
  Read result;
  try {
    // The read finishes before anything is copied, so a reader that throws leaves the pages and
    // start empty and only the refusal filled.
    const PageImage image = reader();
    for (const Block& page : image.pages()) {
      result.addresses.push_back(page.addr);
      result.bytes.push_back(page.bytes);
    }
    result.start = image.start_address;
  } catch (const ConversionError& e) {
    result.refusal = e.what();
  }
  return result;
}

// A text to read and what it shows.
struct HexCase {
  const char* what;
  // A std::string because several texts contain NUL bytes, which count as part of the text.
  std::string text;
};

// The bytes before the checksum add up to 0x8A, so 0x76 would be right where 0x00 stands.
inline const std::string BAD_CHECKSUM = ":10020000000102030405060708090A0B0C0D0E0F00\n";

// Texts whose reading in stretches by several threads, or in windows, must
// give what one thread gives reading it whole: records across the places a
// text is cut, extended address records before them, pages revisited, and
// faults in later parts.
inline const std::vector<HexCase>& hex_reading_cases() {
  // A record line with n data bytes has 11 + 2n characters before its LF, which is where the
  // substr lengths come from: 43 for 16 bytes, 21 for 5 and 19 for 4. They cut the LF off so that
  // something else can follow the digits. NULs are added as std::string(n, '\0') because a literal
  // would end at the first one.
  static const std::vector<HexCase> cases = {
      {"records in a row, crossing page boundaries", run(0x0008, 60, 1) + END},
      {"extended linear records between the runs", linear(0x0800) + run(0xFFC0, 8, 2) +
                                                       linear(0x0801) + run(0x0000, 20, 3) +
                                                       linear(0x2000) + run(0x1000, 10, 4) + END},
      {"segment records between the runs", segment(0x1000) + run(0x0100, 10, 5) + segment(0x3000) +
                                               run(0x0100, 10, 6) + segment(0x0000) +
                                               run(0x0100, 5, 7) + END},
      {"a record crossing 64 KiB continues in the next 64 KiB",
       linear(0x0001) + data(0xFFF8, 16, 8) + run(0x0008, 4, 9) + END},
      {"pages revisited later, the last bytes written win",
       run(0x0000, 30, 10) + linear(0x0010) + run(0x0000, 5, 11) + linear(0x0000) +
           data(0x0004, 3, 12) + run(0x0100, 20, 13) + data(0x0001, 1, 14) + data(0x01F0, 9, 15) +
           END},
      {"a new page below all before it, after pages in order, then in order again",
       run(0x1000, 40, 37) + run(0x0000, 4, 38) + run(0x1F00, 24, 39) + run(0x0100, 2, 40) + END},
      {"no extended records: 16-bit addresses only, revisited",
       run(0x0000, 12, 16) + run(0x0040, 12, 17) + run(0x0000, 3, 18) + END},
      {"start records and empty data records",
       record(5, 0, {0x08, 0x00, 0x01, 0x23}) + data(0x0200, 0, 19) + run(0x0100, 8, 20) +
           record(3, 0, {0x00, 0x10, 0x00, 0x20}) + run(0x0000, 8, 21) + END},
      {"records after the end-of-file record are not read",
       run(0x0000, 10, 22) + END + run(0x0000, 10, 23) + run(0x0400, 10, 23)},
      {"nor is anything else", run(0x0000, 10, 22) + END + "garbage\n:0011\n"},
      {"no end-of-file record, CR LF, blanks and a final Ctrl-Z",
       "\r\n" + linear(0x0002) + run(0x0000, 6, 24) + "  \n" + run(0x0080, 6, 25) + "\x1A"},
      {"a bad checksum late in the file",
       run(0x0000, 20, 26) + BAD_CHECKSUM + run(0x0300, 5, 27) + END},
      {"two faults: the earlier one is named",
       run(0x0000, 8, 28) + ":0300000001\n" + run(0x0100, 8, 29) + ":0100000000FE\n" + END},
      {"a segment address that does not start 64 KiB, late in the file",
       run(0x0000, 20, 30) + segment(0x1234) + run(0x0000, 4, 31) + END},
      {"a fault after the end-of-file record is not read",
       run(0x0000, 20, 32) + END + ":10000000GG\n"},
      {"an odd digit count right after an extended record",
       run(0x0000, 10, 33) + linear(0x0003) + ":1000000001\n" + END},
      {"CR LF line ends, blank lines, trailing blanks, no end record, last line without LF",
       "\r\n" + linear(0x0002) + "\r\n\r\n" + run(0x0000, 3, 15) + "  \t\r\n" +
           data(0x0080, 16, 16).substr(0, 43) + "\r\n" + data(0x0090, 5, 17).substr(0, 21)},
      {"a UTF-8 mark, a final Ctrl-Z and NUL padding longer than a window",
       "\xEF\xBB\xBF" + run(0x0000, 4, 18) + END + "\x1A" + std::string(300, '\0')},
      {"a Ctrl-Z ends the text, before NUL padding, without an end record",
       run(0x0000, 4, 18) + "\x1A" + std::string(70, '\0')},
      {"nor is garbage after it", run(0x0000, 6, 21) + END + "garbage \x01\xFF\n:0011\n"},
      {"stray text on the end record's line, after its digits",
       run(0x0000, 3, 22) + ":00000001FF x\n"},
      {"a bad checksum in a later window",
       run(0x0000, 12, 23) + BAD_CHECKSUM + run(0x0300, 5, 24) + END},
      {"a stray byte after a record fault is named first",
       run(0x0000, 4, 25) + BAD_CHECKSUM + run(0x0300, 8, 26) + "hello\n" + END},
      {"a stray blank inside a later record after a record fault",
       run(0x0000, 4, 25) + BAD_CHECKSUM + run(0x0300, 8, 26) + ":1003 00\n"},
      {"a record fault, an end-of-file line, then a stray byte: the record fault",
       run(0x0000, 4, 27) + BAD_CHECKSUM + run(0x0300, 8, 28) + END + "junk\n"},
      {"a faulty end-of-file line before a stray byte: the record fault",
       run(0x0000, 4, 29) + ":00000001FE\n" + run(0x0300, 8, 30) + "junk\n"},
      {"a line without its ':' after a record fault",
       run(0x0000, 4, 31) + BAD_CHECKSUM + "0011\n" + END},
      {"NUL bytes followed by text are stray", run(0x0000, 4, 32) + std::string(80, '\0') + END},
      {"a NUL at the end of a line followed by text",
       run(0x0000, 3, 33) + data(0x0100, 4, 33).substr(0, 19) + std::string(1, '\0') + "\n" + END},
      {"a NUL on the end record's line, after its digits",
       run(0x0000, 3, 33) + ":00000001FF" + std::string(1, '\0') + "\nx\n"},
      {"a line longer than the windows",
       run(0x0000, 2, 36) + ":" + std::string(300, '0') + "\n" + END},
      {"nothing but NUL bytes", std::string(100, '\0')},
      {"nothing", ""},
  };
  // The list is built once, on the first call, and the reference stays valid for later calls.
  return cases;
}

}  // namespace uf2kit::test
