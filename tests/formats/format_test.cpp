#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/format.h>

namespace uf2kit {
namespace {

const Bytes MAGICS{0x55, 0x46, 0x32, 0x0A, 0x57, 0x51, 0x5D, 0x9E};

// UF2 is tested first, then ELF, Intel HEX and S-record, and everything
// else is a binary image. A UF2 file starts with 'U' and HEX text with ':', so no input is
// both: the order shows where one format's bytes are wrapped in another's.
TEST(DetectFormat, Uf2ThenIntelHexThenBinary) {
  const std::string hex = ":0400100001020304E2\n:00000001FF\n";
  const Bytes uf2_of_hex_text = convert_to_uf2(bytes_of(hex), Uf2Settings{});
  struct Case {
    const char* what;
    Bytes input;
    Format format;
  };
  const std::vector<Case> cases = {
      {"the two start magics alone", MAGICS, Format::uf2},
      {"UF2 blocks carrying HEX text", uf2_of_hex_text, Format::uf2},
      {"the start magics, then HEX text", test::joined({MAGICS, bytes_of(hex)}), Format::uf2},
      {"HEX text", test::joined({bytes_of(hex)}), Format::hex},
      {"a lone ':'", test::joined({bytes_of(":")}), Format::binary},
      // Nothing after the end-of-file record is read, whatever it is.
      {"HEX text, then UF2 blocks", test::joined({bytes_of(hex), uf2_of_hex_text}), Format::hex},
      // Text that starts as HEX is HEX; the reader refuses what follows.
      {"HEX text without its end, then UF2 blocks",
       test::joined({bytes_of(":0400100001020304E2\n"), uf2_of_hex_text}), Format::hex},
      {"HEX text with a trailing space", test::joined({bytes_of(hex), bytes_of(" ")}), Format::hex},
      {"a byte-order mark, then HEX text", test::joined({bytes_of("\xEF\xBB\xBF"), bytes_of(hex)}),
       Format::hex},
      {"seven bytes of the start magics", Bytes(MAGICS.begin(), MAGICS.end() - 1), Format::binary},
      {"nothing", Bytes{}, Format::binary},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_format(c.input), c.format) << c.what;
}

TEST(DetectFormat, MagicsFirstThenTheTextFormatsThenBinary) {
  struct Case {
    std::string input;
    Format format;
  };
  const std::string uf2_magics("UF2\nWQ]\x9E", 8);
  const std::string elf_magic{'\x7F', 'E', 'L', 'F'};
  const Case cases[] = {
      {uf2_magics + elf_magic, Format::uf2},
      {elf_magic + uf2_magics, Format::elf},
      {elf_magic, Format::elf},
      {":00000001FF\n", Format::hex},
      {":00000001FF  \r\n\x1A", Format::hex},
      {"S9030000FC\n", Format::srec},
      {"S9030000FC \r\n\x1A", Format::srec},
      {elf_magic.substr(0, 3), Format::binary},
      {": 00000001FF\n", Format::binary},           // broken HEX: refuse_broken_hex's business
      {"S9030000FC\n:00000001FF\n", Format::srec},  // nothing after S9 is read
      {"S9 is a record type\n", Format::binary},
      {"", Format::binary},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_format(bytes_of(c.input)), c.format) << c.input;
}

}  // namespace
}  // namespace uf2kit
