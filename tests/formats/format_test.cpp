// Which format an input is taken for, and in which order the tests run.
#include <gtest/gtest.h>

#include <string>

#include <uf2kit/format.h>

namespace uf2kit {
namespace {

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
      {": 00000001FF\n", Format::binary},  // broken HEX: refuse_broken_hex's business
      {"S9030000FC\n:00000001FF\n", Format::binary},
      {"", Format::binary},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_format(bytes_of(c.input)), c.format) << c.input;
}

}  // namespace
}  // namespace uf2kit
