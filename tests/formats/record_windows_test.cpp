/*
 * Checks that reading Intel HEX and S-record text piece by piece ends as reading it whole does. A
 * text is first read in a single window larger than itself, and that outcome is the reference; the
 * same text is then read again over a spread of window sizes, and for HEX pages also thread
 * counts, and the outcomes are compared, refusals included. Inputs come either as a view of the
 * string or through a callback that copies from it. Refusals written out by hand, images converted
 * by objcopy and a source that fails partway tie the results to something other than the reader
 * itself.
 */
#include "formats/record_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/formats/hex_records.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/srec.h>

namespace uf2kit {
namespace {

using test::data;
using test::END;
using test::hex_reading_cases;
using test::HexCase;
using test::Read;
using test::read_with;
using test::run;

// An input read with read_at, as a file is: not viewed in place.
InputSource read_from(const std::string& text) {
  // The lambda keeps a reference to `text`, not a copy, so the string must outlive the source and
  // every read from it. A call fills the whole of `into`; memcpy checks no bounds, so offset +
  // into.size() must stay within the text.
  return InputSource(text.size(), [&text](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::memcpy(into.data(), text.data() + offset, into.size());
  });
}

InputSource in_place(const std::string& text) { return InputSource(bytes_of(text)); }

// Each way an input is had.
struct Source {
  // Ends the failure message, to tell which kind of source gave the differing result.
  const char* how;
  InputSource (*of)(const std::string& text);
};
const Source SOURCES[] = {{"viewed in place", in_place}, {"read with read_at", read_from}};

// The window sizes every text is read with: each of 1 to 64 bytes, so that a
// window ends at every line of a short text, and some larger ones.
std::vector<std::size_t> window_sizes(const std::string& text) {
  // Gives 70 sizes: 64 small ones, five larger ones and text.size() + 1. The last takes the whole
  // text with a byte to spare, and the added 1 keeps it from being 0 for an empty text.
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= 64; ++size) sizes.push_back(size);
  for (const std::size_t size : {97, 200, 513, 1000, 4096}) sizes.push_back(size);
  sizes.push_back(text.size() + 1);
  return sizes;
}

// Every text read in windows of each size, by one thread and by two and
// three, viewed in place, read with read_at and mapped, gives what the whole
// text in one window gives.
TEST(RecordWindows, HexInEveryWindowSizeAsInOne) {
  for (const HexCase& c : hex_reading_cases()) {
    // The reference outcome: one window and one thread, so no line is split between windows.
    // read_with returns a refusal as part of the Read, so a broken text is compared in the same
    // way as a good one.
    const Read whole = read_with([&] {
      return read_hex_in_windows(InputSource(bytes_of(c.text)), {c.text.size() + 1, 1, 0});
    });
    // 70 sizes, 3 thread counts and 2 sources make 420 reads of each text. A new source is built
    // for each, so no read starts from what an earlier one left behind.
    for (const std::size_t size : window_sizes(c.text))
      for (const std::size_t threads : {1, 2, 3})
        for (const Source& source : SOURCES)
          EXPECT_EQ(read_with([&] {
                      return read_hex_in_windows(source.of(c.text), {size, threads, 0});
                    }),
                    whole)
              << c.what << ", windows of " << size << ", " << threads << " threads, " << source.how;
  }
}

// The refusals the table's texts get, worked out by hand, so that the
// comparison above is not between two wrong answers.
TEST(RecordWindows, HexRefusalsNameTheFirstFault) {
  const std::pair<const char*, const char*> expected[] = {
      {"a bad checksum in a later window", "line 13: checksum 0x00, should be 0x76"},
      {"a stray byte after a record fault is named first", "line 14: unexpected 'h' at column 1"},
      {"a stray blank inside a later record after a record fault",
       "line 14: unexpected space at column 6"},
      {"a record fault, an end-of-file line, then a stray byte: the record fault",
       "line 5: checksum 0x00"},
      {"a faulty end-of-file line before a stray byte: the record fault", "line 5: checksum 0xfe"},
      {"a line without its ':' after a record fault", "line 5: checksum"},
      {"NUL bytes followed by text are stray", "line 5: unexpected byte 0x00 at column 1"},
      {"a NUL at the end of a line followed by text", "line 4: unexpected byte 0x00 at column 20"},
      {"a segment address that does not start 64 KiB, late in the file", "line 21"},
      {"a line longer than the windows", "line 3"},
  };
  // Windows of 7 bytes are shorter than the shortest HEX record, the 11 characters of :00000001FF,
  // so every record spans windows. The other size takes the text in one window, and both must name
  // the same line.
  for (const auto& [what, refusal] : expected)
    for (const HexCase& c : hex_reading_cases())
      if (std::string(c.what) == what)
        for (const std::size_t size : {std::size_t{7}, c.text.size() + 1}) {
          const Read read = read_with([&] {
            return read_hex_in_windows(read_from(c.text), {size, 2, 0});
          });
          EXPECT_NE(read.refusal.find(refusal), std::string::npos) << what << ": " << read.refusal;
        }
}

// The texts that refuse_broken_hex looks at: text that starts as HEX but is not.
TEST(RecordWindows, BrokenHexRefusedInEveryWindowSizeAsInOne) {
  const std::vector<HexCase> cases = {
      {"a comment line", run(0x0000, 5, 1) + "; comment\n" + END},
      {"a stray byte after the end record", run(0x0000, 5, 2) + END + "junk\n"},
      {"blank lines first, then a stray blank", "\n  \n\r\n" + run(0x0000, 5, 3) + ":10 00\n"},
      {"a non-text byte later: no text, left alone", run(0x0000, 5, 4) + "x\n\x01\n"},
      {"no ':' first: left alone", "hello\n" + run(0x0000, 5, 5)},
      {"clean HEX", run(0x0000, 5, 6) + END},
  };
  for (const HexCase& c : cases) {
    // Called on the spot to give the message, or an empty string when nothing is thrown. A text
    // that is left alone thus compares equal to another that is left alone.
    const std::string whole = [&] {
      try {
        refuse_broken_hex_in_windows(InputSource(bytes_of(c.text)), c.text.size() + 1);
      } catch (const ConversionError& e) {
        return std::string(e.what());
      }
      return std::string();
    }();
    for (const std::size_t size : window_sizes(c.text)) {
      // Declared inside the loop so that it starts empty for each size; a message kept from the
      // size before would hide a missing refusal.
      std::string refusal;
      try {
        refuse_broken_hex_in_windows(read_from(c.text), size);
      } catch (const ConversionError& e) {
        refusal = e.what();
      }
      EXPECT_EQ(refusal, whole) << c.what << ", windows of " << size;
    }
  }
}

// The type and the address width are passed separately and must agree: '1' goes with 2 bytes, '2'
// with 3 and '3' with 4. The same seed gives the same data, so a text can be built again exactly.
std::string srec_line(char type, std::size_t address_bytes, std::uint32_t address,
                      std::size_t count, std::uint8_t seed) {
  const Bytes bytes = test::random_bytes(count, seed);
  return test::srec_record(type, address_bytes, address, bytes) + "\n";
}

// Writes `count` adjoining S3 records of 16 bytes, each with its own seed. For example,
// srec_run(0x1000, 10, 4) fills 0x1000 to 0x109F, and srec_run(0x1008, 3, 5) after it writes again
// over 0x1008 to 0x1037.
std::string srec_run(std::uint32_t address, std::size_t count, std::uint8_t seed) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += srec_line('3', 4, static_cast<std::uint32_t>(address + 16 * i), 16,
                      static_cast<std::uint8_t>(seed + i));
  return text;
}

TEST(RecordWindows, SrecInEveryWindowSizeAsInOne) {
  const std::string s9 = "S9030000FC\n";
  // Some texts are cut to measure. The S1 record with 3 data bytes is 2 + 2 + 4 + 6 + 2 = 16
  // characters, so substr(0, 16) drops just its LF. In the bad-checksum record the bytes add up to
  // 0x8B, which calls for 0x74 where 00 is written.
  const std::vector<HexCase> cases = {
      {"a header, data of three address sizes, counts, a termination record",
       "S00600004844521B\n" + srec_line('1', 2, 0x0100, 16, 1) + srec_line('2', 3, 0x10000, 20, 2) +
           srec_run(0x20000000, 12, 3) + "S5030003F9\n" + s9},
      {"pages revisited in later windows", srec_run(0x1000, 10, 4) + srec_run(0x1008, 3, 5) + s9},
      {"CR LF, blank lines, lower case 's', trailing blanks, a Ctrl-Z and NUL padding",
       "\xEF\xBB\xBF\r\n" + srec_run(0x0000, 3, 6) + "  \r\n" + "s" +
           srec_run(0x40, 1, 7).substr(1) + srec_run(0x80, 3, 8) + "S9030000FC \t\r\n\x1A" +
           std::string(90, '\0')},
      {"no termination record, last line without LF",
       srec_run(0x0000, 4, 9) + srec_line('1', 2, 0x40, 3, 10).substr(0, 16)},
      {"nothing after the termination record is read", srec_run(0x0000, 4, 11) + s9 + "junk\x01\n"},
      {"a bad checksum in a later window",
       srec_run(0x0000, 8, 12) + "S1130000000102030405060708090A0B0C0D0E0F00\n" + s9},
      {"a stray character in a later window", srec_run(0x0000, 8, 13) + "S10400G0FB\n" + s9},
      {"NUL bytes followed by text", srec_run(0x0000, 3, 14) + std::string(40, '\0') + s9},
  };
  for (const HexCase& c : cases) {
    const Read whole = read_with(
        [&] { return read_srec_in_windows(InputSource(bytes_of(c.text)), c.text.size() + 1); });
    if (std::string(c.what).starts_with("a bad checksum")) {
      EXPECT_NE(whole.refusal.find("line 9: checksum"), std::string::npos) << whole.refusal;
    }
    for (const std::size_t size : window_sizes(c.text))
      for (const Source& source : SOURCES)
        EXPECT_EQ(read_with([&] { return read_srec_in_windows(source.of(c.text), size); }), whole)
            << c.what << ", windows of " << size << ", " << source.how;
  }
}

// Valid files written by objcopy from a binary image, read in small windows
// by several threads, hold the image objcopy was given.
TEST(RecordWindows, ObjcopyFilesReadInWindowsHoldTheirImage) {
  const test::TempDir dir;
  const Bytes image = test::random_bytes(20000, 7);
  test::write_bytes(dir / "in.bin", image);
  for (const char* format : {"ihex", "srec"}) {
    // The 20000 bytes run from 0x0800FF00 to 0x08014D1F. They cross a 64 KiB boundary after 256
    // bytes, so the upper half of the address changes from 0x0800 to 0x0801 early in the HEX file
    // and must carry over into later windows.
    const std::string command = std::string("objcopy -I binary -O ") + format +
                                " --change-addresses 0x0800FF00 " + (dir / "in.bin").string() +
                                " " + (dir / "out.txt").string();
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "objcopy is missing";
    const Bytes text = test::read_bytes(dir / "out.txt");
    // A named string, because read_from keeps a reference to it through both window sizes.
    const std::string text_string(text.begin(), text.end());
    for (const std::size_t size : {std::size_t{100}, std::size_t{4096}}) {
      const PageImage pages = std::string(format) == "ihex"
                                  ? read_hex_in_windows(read_from(text_string), {size, 2, 0})
                                  : read_srec_in_windows(read_from(text_string), size);
      EXPECT_EQ(test::memory_of(pages, 0x0800FF00, image.size()), image) << format << ", " << size;
      EXPECT_EQ(pages.start_address, 0x0800FF00u);
    }
  }
}

// A read that fails partway (a file that shrank under the reader) comes
// through as it was thrown.
TEST(RecordWindows, AFailedReadComesThrough) {
  for (const bool hex : {true, false}) {
    const std::string text = hex ? run(0x0000, 40, 1) + END : srec_run(0x0000, 40, 1);
    int reads = 0;
    const InputSource input(text.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
      // The first three reads are served and the fourth throws, so the failure comes after reading
      // has begun. The S-record text is 40 lines of 47 characters, 1880 bytes, which 256-byte
      // windows cannot cover in three reads.
      if (++reads > 3) throw std::runtime_error("the file shrank");
      std::memcpy(into.data(), text.data() + offset, into.size());
    });
    try {
      if (hex)
        read_hex_in_windows(input, {256, 2, 0});
      else
        read_srec_in_windows(input, 256);
      // FAIL returns from the test rather than throwing, so the handler below does not catch it.
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the file shrank");
    }
    // Exactly four calls: the source is not asked again once a read has failed, neither to retry
    // nor to fetch a later window.
    EXPECT_EQ(reads, 4);
  }
}

}  // namespace
}  // namespace uf2kit
