// The conversions checked against independent tools: HEX files written by
// objcopy and srec_cat, read back by objcopy; C array text compiled by the C
// compiler. The built binary is run on real files in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "formats/run_state.h"
#include "formats/uf2.h"
#include "tests/support/process.h"

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempDir;

bool tool_exists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_TOOL(name) \
  if (!tool_exists(name))  \
  GTEST_SKIP() << name << " is not installed; it serves as the reference here"

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(n);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

std::string hex_address(std::uint64_t value) {
  return format_hex(static_cast<std::int64_t>(value));
}

class Oracle : public ::testing::Test {
 protected:
  // Runs a shell command in the temporary directory; its output is discarded.
  void tool(const std::string& command) {
    const std::string line =
        "cd '" + dir.path().string() + "' && " + command + " >/dev/null 2>tool.err";
    ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n" << read_text("tool.err");
  }

  RunResult uf2kit(const std::vector<std::string>& args) {
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["USER"] = "uf2kit-nobody-" + std::to_string(getpid());
    return testing::run_uf2kit(args, options);
  }

  std::string read_text(const std::string& name) {
    const Bytes bytes = testing::read_bytes(dir / name);
    return {bytes.begin(), bytes.end()};
  }

  // Converts `hex_name` to UF2 with uf2kit and compares what a bootloader
  // would flash (each block's payload at its target address, in block order)
  // with objcopy's reading of the same file. `first` is the lowest address
  // the HEX file holds data for, where objcopy's flat image begins.
  void expect_uf2_flashes_what_objcopy_reads(const std::string& hex_name, std::uint64_t first,
                                             std::uint64_t expected_start) {
    const RunResult run = uf2kit({"-c", hex_name, "-o", "out.uf2"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.err, "");
    const Bytes uf2 = testing::read_bytes(dir / "out.uf2");
    EXPECT_EQ(run.out, "Converting to uf2, output size: " + std::to_string(uf2.size()) +
                           ", start address: " + hex_address(expected_start) + "\nWrote " +
                           std::to_string(uf2.size()) + " bytes to out.uf2.\n");

    tool("objcopy -I ihex -O binary " + hex_name + " reference.bin");
    const Bytes reference = testing::read_bytes(dir / "reference.bin");

    ASSERT_EQ(uf2.size() % UF2_BLOCK_SIZE, 0u);
    const std::size_t numblocks = uf2.size() / UF2_BLOCK_SIZE;
    std::map<std::uint64_t, std::uint8_t> flash;
    std::set<std::uint32_t> pages;
    for (std::size_t i = 0; i < numblocks; ++i) {
      const std::uint8_t* block = uf2.data() + i * UF2_BLOCK_SIZE;
      ASSERT_EQ(get_le32(block), UF2_MAGIC_START0);
      ASSERT_EQ(get_le32(block + 4), UF2_MAGIC_START1);
      ASSERT_EQ(get_le32(block + 508), UF2_MAGIC_END);
      const std::uint32_t address = get_le32(block + 12);
      EXPECT_EQ(address % 256, 0u) << i;
      EXPECT_TRUE(pages.insert(address).second) << "two blocks for the page at " << address;
      EXPECT_EQ(get_le32(block + 16), 256u);
      EXPECT_EQ(get_le32(block + 20), i);
      EXPECT_EQ(get_le32(block + 24), numblocks);
      for (std::size_t k = 0; k < 256; ++k) flash[address + k] = block[32 + k];
    }

    // Every byte objcopy reads is flashed; every other flashed byte is zero,
    // as is every byte in objcopy's zero-filled gaps.
    for (std::size_t k = 0; k < reference.size(); ++k) {
      const auto it = flash.find(first + k);
      if (it == flash.end()) {
        ASSERT_EQ(reference[k], 0) << "not flashed: " << hex_address(first + k);
      } else {
        ASSERT_EQ(it->second, reference[k]) << "at " << hex_address(first + k);
      }
    }
    for (const auto& [address, value] : flash) {
      if (address < first || address >= first + reference.size()) {
        ASSERT_EQ(value, 0) << "outside the data: " << hex_address(address);
      }
    }
    EXPECT_FALSE(reference.empty());
  }

  TempDir dir;
};

TEST_F(Oracle, HexWrittenByObjcopyAtAssortedAddresses) {
  REQUIRE_TOOL("objcopy");
  struct Case {
    std::uint64_t address;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 1},           {0x2000, 5000},     {0x2001, 17},  // below 64 KiB
      {0xFFF0, 300},    {0x1FF80, 300},                    // across a 64 KiB boundary, segments
      {0x30000, 70000},                                    // several 64 KiB regions
      {0x10FFF3, 1000}, {0x08000000, 4096}, {0xFFFFF000, 4096},  // linear addresses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_address(c.address) + " + " + std::to_string(c.size));
    testing::write_bytes(dir / "in.bin", random_bytes(c.size, static_cast<unsigned>(c.address)));
    tool("objcopy -I binary -O ihex --change-addresses " + hex_address(c.address) +
         " in.bin in.hex");
    expect_uf2_flashes_what_objcopy_reads("in.hex", c.address, c.address);
  }
}

TEST_F(Oracle, HexWrittenBySrecCatWithSegmentAndLinearAddresses) {
  REQUIRE_TOOL("objcopy");
  REQUIRE_TOOL("srec_cat");
  struct Case {
    std::uint64_t address;
    std::size_t size;
    std::string options;
  };
  const Case cases[] = {
      {0x100, 40, "-intel --address-length=2"},
      {0x1FF80, 300, "-intel --address-length=3"},  // extended segment
      {0xE0000, 0x10100, "-intel --address-length=3 -Output_Block_Size=255"},
      {0x1FF80, 300, "-intel --address-length=4 -Output_Block_Size=37"},  // records across 64 KiB
      {0x20000000, 3000, "-intel --address-length=4 -crlf"},
      {0x7FF9, 70000, "-intel -Output_Block_Size=250 -crlf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_address(c.address) + " " + c.options);
    testing::write_bytes(dir / "in.bin", random_bytes(c.size, static_cast<unsigned>(c.size)));
    tool("srec_cat in.bin -binary -offset " + hex_address(c.address) + " -o in.hex " + c.options);
    expect_uf2_flashes_what_objcopy_reads("in.hex", c.address, c.address);
  }
}

TEST_F(Oracle, HexWithSeveralRangesAndPagesRevisited) {
  REQUIRE_TOOL("objcopy");
  REQUIRE_TOOL("srec_cat");
  testing::write_bytes(dir / "a.bin", random_bytes(0xFE, 1));
  testing::write_bytes(dir / "b.bin", random_bytes(0x80, 2));
  testing::write_bytes(dir / "c.bin", random_bytes(2, 3));
  // One file with two ranges and a gap, in address order.
  tool("srec_cat a.bin -binary -offset 0x1080 b.bin -binary -offset 0x3000 -o sorted.hex -intel");
  expect_uf2_flashes_what_objcopy_reads("sorted.hex", 0x1080, 0x1080);

  // The ranges out of address order, then a version word in the last two
  // bytes of the page at 0x1000, written after the data of the page at
  // 0x1100: every page must still be flashed whole, with the bytes of every
  // visit.
  tool("srec_cat b.bin -binary -offset 0x3000 -o part1.hex -intel");
  tool("srec_cat a.bin -binary -offset 0x1000 b.bin -binary -offset 0x1100 -o part2.hex -intel");
  tool("srec_cat c.bin -binary -offset 0x10FE -o part3.hex -intel");
  tool(
      "grep -hv ':00000001FF' part1.hex part2.hex part3.hex > revisits.hex && echo :00000001FF >> "
      "revisits.hex");
  expect_uf2_flashes_what_objcopy_reads("revisits.hex", 0x1000, 0x3000);
}

TEST_F(Oracle, UnpackedUf2MatchesObjcopysImageOfTheSameHex) {
  REQUIRE_TOOL("objcopy");
  testing::write_bytes(dir / "in.bin", random_bytes(5000, 7));
  tool("objcopy -I binary -O ihex --change-addresses 0x10000 in.bin in.hex");
  tool("objcopy -I ihex -O binary in.hex reference.bin");
  ASSERT_EQ(uf2kit({"-c", "in.hex", "-o", "out.uf2"}).status, 0);
  const RunResult run = uf2kit({"-c", "out.uf2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Converting to bin, output size: 5120, start address: 0x10000\n"
            "Wrote 5120 bytes to flash.bin.\n");
  Bytes expected = testing::read_bytes(dir / "reference.bin");
  expected.resize(5120);
  EXPECT_EQ(testing::read_bytes(dir / "flash.bin"), expected);
}

TEST_F(Oracle, BinaryToUf2AndBackAtAssortedBasesAndSizes) {
  for (const std::uint64_t base : {0x0ull, 0x2000ull, 0x1001ull, 0x10000000ull, 0xFFFFF000ull}) {
    for (const std::size_t size : {1u, 256u, 257u, 4095u}) {
      SCOPED_TRACE(hex_address(base) + " + " + std::to_string(size));
      const Bytes image = random_bytes(size, static_cast<unsigned>(base + size));
      testing::write_bytes(dir / "in.bin", image);
      ASSERT_EQ(uf2kit({"-c", "in.bin", "-b", hex_address(base), "-o", "out.uf2"}).status, 0);
      const RunResult run = uf2kit({"-c", "out.uf2", "-o", "back.bin", "-b", "7"});
      ASSERT_EQ(run.status, 0) << run.err;
      const std::size_t padded = (size + 255) / 256 * 256;
      EXPECT_EQ(run.out, "Converting to bin, output size: " + std::to_string(padded) +
                             ", start address: " + hex_address(base) + "\nWrote " +
                             std::to_string(padded) + " bytes to back.bin.\n");
      Bytes expected = image;
      expected.resize(padded);
      EXPECT_EQ(testing::read_bytes(dir / "back.bin"), expected);
    }
  }
}

TEST_F(Oracle, CArrayCompilesBackToTheInput) {
  REQUIRE_TOOL("cc");
  testing::write_text(
      dir / "dump.c",
      "#include <stdint.h>\n"
      "#include <stdio.h>\n"
      "#include \"flash.h\"\n"
      "int main(void) {\n"
      "  if ((uintptr_t)bindata % 16 != 0) return 2;\n"
      "  FILE* out = fopen(\"dumped.bin\", \"wb\");\n"
      "  if (!out || fwrite(bindata, 1, sizeof bindata, out) != sizeof bindata) return 3;\n"
      "  return fclose(out) != 0;\n"
      "}\n");
  for (const std::size_t size : {1u, 3u, 16u, 17u, 4099u}) {
    SCOPED_TRACE(size);
    const Bytes image = random_bytes(size, static_cast<unsigned>(size));
    testing::write_bytes(dir / "in.bin", image);
    const RunResult run = uf2kit({"-c", "-C", "in.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    tool("cc -std=c11 -Wall -Wextra -Werror -o dump dump.c && ./dump");
    EXPECT_EQ(testing::read_bytes(dir / "dumped.bin"), image);
  }
  // An empty input declares an empty array, which GNU C takes as length zero.
  testing::write_bytes(dir / "in.bin", {});
  ASSERT_EQ(uf2kit({"-c", "-C", "in.bin"}).status, 0);
  tool("cc -o dump dump.c && ./dump");
  EXPECT_EQ(testing::read_bytes(dir / "dumped.bin"), Bytes{});
}

}  // namespace
}  // namespace uf2kit
