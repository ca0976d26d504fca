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
  for (const HexCase& c : hex_reading_cases()) {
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
