#include "formats/hex_stretches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/formats/hex_records.h"
#include <uf2kit/error.h>
#include <uf2kit/hex.h>

namespace uf2kit {
namespace {

using namespace test;

// Every file is read in 2 to 12 stretches and in a stretch per line, so that
// each line starts a stretch in some read, and must give what one thread
// gives (read_hex reads texts this small on one thread).
TEST(HexStretches, ReadInStretchesAsOneThreadReadsIt) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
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
      {"a bad checksum late in the file", run(0x0000, 20, 26) +
                                              ":10020000000102030405060708090A0B0C0D0E0F00\n" +
                                              run(0x0300, 5, 27) + END},
      {"two faults: the earlier one is named",
       run(0x0000, 8, 28) + ":0300000001\n" + run(0x0100, 8, 29) + ":0100000000FE\n" + END},
      {"a segment address that does not start 64 KiB, late in the file",
       run(0x0000, 20, 30) + segment(0x1234) + run(0x0000, 4, 31) + END},
      {"a fault after the end-of-file record is not read",
       run(0x0000, 20, 32) + END + ":10000000GG\n"},
      {"an odd digit count right after an extended record",
       run(0x0000, 10, 33) + linear(0x0003) + ":1000000001\n" + END},
  };
  for (const Case& c : cases) {
    const Read one = read_with([&] { return read_hex(c.text); });
    std::vector<std::size_t> counts;
    for (std::size_t count = 2; count <= 12; ++count) counts.push_back(count);
    counts.push_back(c.text.size());
    for (const std::size_t count : counts)
      EXPECT_EQ(read_with([&] { return read_hex_in_stretches(c.text, count); }), one)
          << c.what << ", " << count << " stretches";
  }
}

// The cases above that refuse their text refuse it for the right reason, so
// that the comparison is not between two wrong answers.
TEST(HexStretches, RefusalsNameTheFirstFaultyLine) {
  const std::string text =
      run(0x0000, 8, 28) + ":0300000001\n" + run(0x0100, 8, 29) + ":0100000000FE\n" + END;
  try {
    read_hex_in_stretches(text, text.size());
    FAIL() << "no refusal";
  } catch (const ConversionError& e) {
    EXPECT_NE(std::string(e.what()).find("line 9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace uf2kit
