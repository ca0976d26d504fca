#include "formats/record_windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// S-records of each address size, 16 bytes each from `address` on, `count`
// of them, the type going S1, S2, S3 in turn.
std::string srec_mixed(std::uint32_t address, std::size_t count, std::uint8_t seed) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += srec_line(static_cast<char>('1' + i % 3), 2 + i % 3,
                      static_cast<std::uint32_t>(address + 16 * i), 16,
                      static_cast<std::uint8_t>(seed + i));
  return text;
}

const std::string S9 = "S9030000FC\n";
const std::string SREC_BAD_CHECKSUM = "S1130000000102030405060708090A0B0C0D0E0F00\n";

// S3 records with CR LF line ends, blank lines between them, an S7.
std::string crlf_text() {
  std::string text = "\r\n\r\n";
  for (std::size_t i = 0; i < 30; ++i) {
    text += test::srec_record('3', 4, static_cast<std::uint32_t>(0x0800 + 16 * i),
                              test::random_bytes(16, 23 + i)) +
            "\r\n";
    if (i % 3 == 0) text += " \t\r\n";
    if (i % 4 == 0) text += "\r\n\n";
  }
  return text + "S70500000000FA\r\n";
}

// Texts whose reading in windows, and in stretches by several threads, must
// give what one thread gives reading it whole: records on both sides of the
// places a text is cut, pages revisited, termination records and faults in
// later parts.
const std::vector<HexCase>& srec_reading_cases() {
  static const std::vector<HexCase> cases = {
      {"a header, data of three address sizes, counts, a termination record",
       "S00600004844521B\n" + srec_line('1', 2, 0x0100, 16, 1) + srec_line('2', 3, 0x10000, 20, 2) +
           srec_run(0x20000000, 12, 3) + "S5030003F9\n" + S9},
      {"pages revisited in later windows", srec_run(0x1000, 10, 4) + srec_run(0x1008, 3, 5) + S9},
      {"CR LF, blank lines, lower case 's', trailing blanks, a Ctrl-Z and NUL padding",
       "\xEF\xBB\xBF\r\n" + srec_run(0x0000, 3, 6) + "  \r\n" + "s" +
           srec_run(0x40, 1, 7).substr(1) + srec_run(0x80, 3, 8) + "S9030000FC \t\r\n\x1A" +
           std::string(90, '\0')},
      {"no termination record, last line without LF",
       srec_run(0x0000, 4, 9) + srec_line('1', 2, 0x40, 3, 10).substr(0, 16)},
      {"nothing after the termination record is read", srec_run(0x0000, 4, 11) + S9 + "junk\x01\n"},
      {"a bad checksum in a later window", srec_run(0x0000, 8, 12) + SREC_BAD_CHECKSUM + S9},
      {"a stray character in a later window", srec_run(0x0000, 8, 13) + "S10400G0FB\n" + S9},
      {"NUL bytes followed by text", srec_run(0x0000, 3, 14) + std::string(40, '\0') + S9},
      {"records in a row, crossing page boundaries", srec_run(0x0808, 60, 15) + S9},
      {"S1, S2 and S3 records mixed, one crossing 16 MiB",
       srec_mixed(0x8000, 40, 16) + srec_line('2', 3, 0xFFFFF8, 16, 17) +
           srec_mixed(0x0100, 20, 18) + "S804000000FB\n"},
      {"pages revisited in later stretches, the last bytes written win",
       srec_run(0x2000, 24, 18) + srec_mixed(0x2008, 12, 19) + srec_run(0x1000, 10, 20) +
           srec_line('1', 2, 0x2004, 3, 21) + srec_line('3', 4, 0x1098, 9, 22) + S9},
      {"CR LF line ends and blank lines throughout", crlf_text()},
      {"no data in the first lines: the start address is the first data record's",
       "S00600004844521B\n" + std::string(40, '\n') + "S5030000FC\n" + std::string(20, '\n') +
           srec_run(0x3000, 10, 24) + S9},
      {"a termination record amid the text, then records and garbage that are not read",
       srec_run(0x0000, 12, 25) + "S70500000100F9\n" + srec_run(0x0000, 20, 26) +
           "garbage \x01\xFF\nS1FFGG\n" + srec_run(0x0400, 10, 27) + SREC_BAD_CHECKSUM},
      {"a bad checksum past the middle of the text",
       srec_run(0x0000, 20, 28) + SREC_BAD_CHECKSUM + srec_run(0x0300, 10, 29) + S9},
      {"two faults: the earlier one is named", srec_run(0x0000, 5, 30) + SREC_BAD_CHECKSUM +
                                                   srec_run(0x0100, 20, 31) + "S10400G0FB\n" +
                                                   srec_run(0x0500, 5, 32) + S9},
      {"a fault before a termination record in a later stretch",
       srec_run(0x0000, 5, 33) + "S105000001\n" + srec_run(0x0100, 20, 34) + S9 + "junk\n"},
      {"an unknown record type late in the text", srec_run(0x0000, 20, 35) + "S4030000FC\n" + S9},
      {"a line longer than the windows",
       srec_run(0x0000, 2, 36) + srec_line('3', 4, 0x100, 200, 36) + srec_run(0x0400, 3, 37) + S9},
      {"nothing but NUL bytes", std::string(100, '\0')},
      {"nothing", ""},
  };
  return cases;
}

// One thread reading the whole text in one window.
Read srec_read_whole(const std::string& text) {
  return read_with([&] {
    return read_srec_in_windows(InputSource(bytes_of(text)), {text.size() + 1, 1, 0});
  });
}

// Every text read in windows of each size, by one to eight threads, viewed
// in place and read with read_at, and the whole text in a stretch per line,
// gives what one thread gives reading the whole text in one window.
TEST(RecordWindows, SrecInEveryWindowSizeAsInOne) {
  for (const HexCase& c : srec_reading_cases()) {
    const Read whole = srec_read_whole(c.text);
    for (const std::size_t size : window_sizes(c.text))
      for (std::size_t threads = 1; threads <= 8; ++threads)
        for (const Source& source : SOURCES)
          EXPECT_EQ(read_with([&] {
                      return read_srec_in_windows(source.of(c.text), {size, threads, 0});
                    }),
                    whole)
              << c.what << ", windows of " << size << ", " << threads << " threads, " << source.how;
    EXPECT_EQ(
        read_with([&] {
          return read_srec_in_windows(in_place(c.text), {c.text.size() + 1, c.text.size(), 0});
        }),
        whole)
        << c.what << ", a stretch per line";
  }
}

// The text of the table's case `what`.
const std::string& srec_case(std::string_view what) {
  for (const HexCase& c : srec_reading_cases())
    if (c.what == what) return c.text;
  throw std::logic_error("no such case");
}

// What the table's texts give, worked out by hand, so that the comparison
// above is not between two wrong answers: their refusals, start addresses,
// the bytes written last where pages are revisited, and nothing of what
// follows a termination record.
TEST(RecordWindows, SrecReadsAsWorkedOut) {
  const std::pair<const char*, const char*> refusals[] = {
      {"a bad checksum in a later window", "line 9: checksum 0x0, should be 0x74"},
      {"a stray character in a later window", "line 9: unexpected 'G' at column 7"},
      {"NUL bytes followed by text", "line 4: unexpected byte 0x00 at column 1"},
      {"a bad checksum past the middle of the text", "line 21: checksum 0x0, should be 0x74"},
      {"two faults: the earlier one is named", "line 6: checksum 0x0, should be 0x74"},
      {"a fault before a termination record in a later stretch",
       "line 6: byte count 0x5 but 0x3 bytes follow it"},
      {"an unknown record type late in the text", "line 21: unknown record type S4"},
  };
  const std::pair<const char*, std::uint32_t> starts[] = {
      {"no data in the first lines: the start address is the first data record's", 0x3000},
      {"S1, S2 and S3 records mixed, one crossing 16 MiB", 0x8000},
      {"a header, data of three address sizes, counts, a termination record", 0x0100},
  };
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    const auto read = [threads](const std::string& text) {
      return read_srec_in_windows(read_from(text), {text.size() + 1, threads, 0});
    };
    for (const auto& [what, refusal] : refusals) {
      const Read result = read_with([&] { return read(srec_case(what)); });
      EXPECT_NE(result.refusal.find(refusal), std::string::npos)
          << what << ", " << threads << " threads: " << result.refusal;
    }
    for (const auto& [what, start] : starts)
      EXPECT_EQ(read(srec_case(what)).start_address, start)
          << what << ", " << threads << " threads";

    const PageImage revisited =
        read(srec_case("pages revisited in later stretches, the last bytes written win"));
    EXPECT_EQ(test::memory_of(revisited, 0x2004, 3), test::random_bytes(3, 21)) << threads;
    EXPECT_EQ(test::memory_of(revisited, 0x1098, 9), test::random_bytes(9, 22)) << threads;

    const PageImage ended = read(srec_case(
        "a termination record amid the text, then records and garbage that are not read"));
    ASSERT_EQ(ended.pages().size(), 1u) << threads << " threads";
    EXPECT_EQ(test::memory_of(ended, 0x0000, 16), test::random_bytes(16, 25)) << threads;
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

// Large files as objcopy and srec_cat write them (S3 records; S2 records with
// CR LF line ends), read as read_srec reads them and by eight threads in
// windows of 1 MiB, hold the image they were made from and give what one
// thread gives reading the whole text.
TEST(RecordWindows, LargeSrecFilesReadByThreadsHoldTheirImage) {
  const test::TempDir dir;
  const std::string in = (dir / "in.bin").string();
  const std::string out = (dir / "out.srec").string();
  const Bytes image = test::random_bytes(std::size_t{3} << 20, 8);
  test::write_bytes(in, image);
  const std::pair<std::string, std::uint32_t> writers[] = {
      {"objcopy -I binary -O srec --change-addresses 0x08000000 " + in + " " + out, 0x08000000},
      {"srec_cat " + in + " -binary -offset 0xF000 -o " + out +
           " -Motorola -CRLF -Output_Block_Size 32",
       0xF000},
  };
  for (const auto& [command, base] : writers) {
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot run: " << command;
    const Bytes bytes = test::read_bytes(out);
    const std::string text(bytes.begin(), bytes.end());
    const Read whole = srec_read_whole(text);
    EXPECT_EQ(whole.start, base) << command;
    for (const auto& [how, read] :
         {std::pair<const char*, PageImage (*)(const std::string&)>{
              "as read_srec reads it",
              [](const std::string& t) { return read_srec(read_from(t)); }},
          {"by eight threads", [](const std::string& t) {
             return read_srec_in_windows(read_from(t), {std::size_t{1} << 20, 8, 0});
           }}}) {
      const PageImage pages = read(text);
      EXPECT_EQ(test::memory_of(pages, base, image.size()), image) << command << ", " << how;
      EXPECT_EQ(read_with([&] { return read(text); }), whole) << command << ", " << how;
    }
  }
}

// A read that fails partway (a file that shrank under the reader) comes
// through as it was thrown, also when it failed reading ahead on a thread of
// its own, and nothing more is read after it.
TEST(RecordWindows, AFailedReadComesThrough) {
  for (const bool hex : {true, false}) {
    for (const std::size_t threads : {1, 2}) {
      const std::string text = hex ? run(0x0000, 40, 1) + END : srec_run(0x0000, 40, 1);
      int reads = 0;
      const InputSource input(text.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        if (++reads > 3) throw std::runtime_error("the file shrank");
        std::memcpy(into.data(), text.data() + offset, into.size());
      });
      try {
        if (hex)
          read_hex_in_windows(input, {256, threads, 0});
        else
          read_srec_in_windows(input, {256, threads, 0});
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the file shrank");
      }
      EXPECT_EQ(reads, 4) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace uf2kit
