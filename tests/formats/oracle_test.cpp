// The conversions checked against independent tools: HEX files written by
// objcopy and srec_cat, read back by objcopy; C array text compiled by the C
// compiler. The built binary is run on real files in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

using test::random_bytes;
using test::read_bytes;
using test::RunResult;
using test::write_bytes;

bool tool_exists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_TOOL(name) \
  if (!tool_exists(name))  \
  GTEST_SKIP() << name << " is not installed; it serves as the reference here"

std::string hex_address(std::uint64_t value) {
  return format_hex(static_cast<std::int64_t>(value));
}

class Oracle : public test::BinaryTest {
 protected:
  // Runs a shell command in the temporary directory; its output is discarded.
  void tool(const std::string& command) {
    const std::string line =
        "cd '" + dir.path().string() + "' && " + command + " >/dev/null 2>tool.err";
    ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n" << read_text("tool.err");
  }

  std::string read_text(const std::string& name) {
    const Bytes bytes = read_bytes(file(name));
    return {bytes.begin(), bytes.end()};
  }

  // Converts `hex_name` to UF2 with uf2kit and compares what a bootloader
  // flashes with objcopy's reading of the same file. `first` is the lowest
  // address the HEX file holds data for, where objcopy's flat image begins.
  void expect_uf2_flashes_what_objcopy_reads(const std::string& hex_name, std::uint64_t first,
                                             std::uint64_t expected_start) {
    const RunResult converted = run({"-c", hex_name, "-o", "out.uf2"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    ASSERT_EQ(converted.err, "");
    const Bytes uf2 = read_bytes(file("out.uf2"));
    EXPECT_EQ(converted.out, "Converting to uf2, output size: " + std::to_string(uf2.size()) +
                                 ", start address: " + hex_address(expected_start) + "\nWrote " +
                                 std::to_string(uf2.size()) + " bytes to out.uf2.\n");

    tool("objcopy -I ihex -O binary " + hex_name + " reference.bin");
    const Bytes reference = read_bytes(file("reference.bin"));
    ASSERT_FALSE(reference.empty());

    // One whole page per block, and no page twice.
    const test::Flash flash = test::flash_like_a_bootloader(uf2, std::nullopt);
    ASSERT_EQ(flash.faults, std::vector<std::string>{});
    for (const std::uint32_t address : flash.block_addresses)
      EXPECT_EQ(address % UF2_PAGE_SIZE, 0u) << hex_address(address);

    // Every byte objcopy reads is flashed, except zeros in objcopy's gaps;
    // every other byte flashed is zero.
    for (std::size_t k = 0; k < reference.size(); ++k) {
      const auto it = flash.bytes.find(first + k);
      if (it == flash.bytes.end()) {
        ASSERT_EQ(reference[k], 0) << "not flashed: " << hex_address(first + k);
      } else {
        ASSERT_EQ(it->second, reference[k]) << "at " << hex_address(first + k);
      }
    }
    for (const auto& [address, value] : flash.bytes) {
      if (address < first || address >= first + reference.size()) {
        ASSERT_EQ(value, 0) << "outside the data: " << hex_address(address);
      }
    }
  }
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
    write_bytes(file("in.bin"), random_bytes(c.size, static_cast<unsigned>(c.address)));
    tool("objcopy -I binary -O ihex --change-addresses " + hex_address(c.address) +
         " in.bin in.hex");
    expect_uf2_flashes_what_objcopy_reads("in.hex", c.address, c.address);
  }
}

// Text of more than a few MiB is read by a thread per core, each on its own
// stretch of lines; records of 37 bytes cross the pages, and the 64 KiB
// regions, wherever the stretches begin.
TEST_F(Oracle, HexLargeEnoughToBeReadInStretches) {
  REQUIRE_TOOL("objcopy");
  REQUIRE_TOOL("srec_cat");
  constexpr std::uint64_t address = 0x08000FF3;
  write_bytes(file("in.bin"), random_bytes(std::size_t{2} << 20, 11));
  tool("srec_cat in.bin -binary -offset " + hex_address(address) +
       " -o in.hex -intel --address-length=4 -Output_Block_Size=37");
  expect_uf2_flashes_what_objcopy_reads("in.hex", address, address);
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
    write_bytes(file("in.bin"), random_bytes(c.size, static_cast<unsigned>(c.size)));
    tool("srec_cat in.bin -binary -offset " + hex_address(c.address) + " -o in.hex " + c.options);
    expect_uf2_flashes_what_objcopy_reads("in.hex", c.address, c.address);
  }
}

TEST_F(Oracle, HexWithSeveralRangesAndPagesRevisited) {
  REQUIRE_TOOL("objcopy");
  REQUIRE_TOOL("srec_cat");
  write_bytes(file("a.bin"), random_bytes(0xFE, 1));
  write_bytes(file("b.bin"), random_bytes(0x80, 2));
  write_bytes(file("c.bin"), random_bytes(2, 3));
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
  // tool() sends standard output to /dev/null: tee writes the file.
  tool("grep -hv ':00000001FF' part1.hex part2.hex part3.hex | tee revisits.hex");
  tool("echo :00000001FF | tee -a revisits.hex");
  expect_uf2_flashes_what_objcopy_reads("revisits.hex", 0x1000, 0x3000);
}

// A binary image alone, written as Intel HEX and as S-record, reads back to
// itself through objcopy and srec_cat. Where it starts on a page above
// 16 MiB, so that objcopy too writes S3 records, the text is objcopy's own
// line for line, but for objcopy's CR LF line ends, its start address record
// (type 05) and the file name in its S0 header.
TEST_F(Oracle, LoneBinaryAsHexAndSrecordReadsBackAndIsObjcopysText) {
  REQUIRE_TOOL("objcopy");
  REQUIRE_TOOL("srec_cat");
  struct Case {
    std::uint64_t address;
    std::size_t size;
    bool objcopy_text;
  };
  constexpr std::size_t PIECE = std::size_t{4} << 20;  // as the input is read
  const Case cases[] = {
      {0, 1, false},
      {0x2000, 17, false},
      {0x1FFF5, 1000, false},          // across 64 KiB, off a record's start
      {0x2FFFF, 300, false},           // from a byte below 64 KiB
      {0x10000003, PIECE + 7, false},  // records across pieces
      {0x08000000, PIECE + 7, true},
      {0x10000000, 70000, true},
      {0xFFFFFF00, 256, true},  // ending at 4 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_address(c.address) + " + " + std::to_string(c.size));
    const Bytes image = random_bytes(c.size, static_cast<unsigned>(c.size));
    write_bytes(file("in.bin"), image);
    for (const std::string format : {"hex", "srec"}) {
      SCOPED_TRACE(format);
      const std::string out = "out." + format;
      const RunResult converted =
          run({"-c", "-O", format, "-b", hex_address(c.address), "-o", out, "in.bin"});
      ASSERT_EQ(converted.status, 0) << converted.err;
      const std::string objcopy_name = format == "hex" ? "ihex" : "srec";
      tool("objcopy -I " + objcopy_name + " -O binary " + out + " objcopy.bin");
      EXPECT_TRUE(read_bytes(file("objcopy.bin")) == image);
      tool("srec_cat " + out + (format == "hex" ? " -intel" : "") + " -offset -" +
           hex_address(c.address) + " -o srec_cat.bin -binary");
      EXPECT_TRUE(read_bytes(file("srec_cat.bin")) == image);
      if (!c.objcopy_text) continue;
      tool("objcopy -I binary -O " + objcopy_name + " --change-addresses " +
           hex_address(c.address) + " in.bin reference." + format);
      std::string reference = read_text("reference." + format);
      std::erase(reference, '\r');
      std::string text = read_text(out);
      if (format == "hex") {
        const std::size_t start_record = reference.find("\n:04000005") + 1;
        ASSERT_NE(start_record, 0u);
        reference.erase(start_record, reference.find('\n', start_record) + 1 - start_record);
      } else {
        reference.erase(0, reference.find('\n') + 1);
        text.erase(0, text.find('\n') + 1);
      }
      EXPECT_TRUE(text == reference) << text.size() << " bytes, objcopy's " << reference.size();
    }
  }
}

TEST_F(Oracle, UnpackedUf2MatchesObjcopysImageOfTheSameHex) {
  REQUIRE_TOOL("objcopy");
  write_bytes(file("in.bin"), random_bytes(5000, 7));
  tool("objcopy -I binary -O ihex --change-addresses 0x10000 in.bin in.hex");
  tool("objcopy -I ihex -O binary in.hex reference.bin");
  ASSERT_EQ(run({"-c", "in.hex", "-o", "out.uf2"}).status, 0);
  const RunResult unpacked = run({"-c", "out.uf2"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out,
            "Converting to bin, output size: 5120, start address: 0x10000\n"
            "Wrote 5120 bytes to flash.bin.\n");
  Bytes expected = read_bytes(file("reference.bin"));
  expected.resize(5120);
  EXPECT_EQ(read_bytes(file("flash.bin")), expected);
}

TEST_F(Oracle, CArrayCompilesBackToTheInput) {
  REQUIRE_TOOL("cc");
  test::write_text(
      file("dump.c"),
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
    write_bytes(file("in.bin"), image);
    const RunResult result = run({"-c", "-C", "in.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    tool("cc -std=c11 -Wall -Wextra -Werror -o dump dump.c && ./dump");
    EXPECT_EQ(read_bytes(file("dumped.bin")), image);
  }
  // An empty input declares an empty array, which GNU C takes as length zero.
  write_bytes(file("in.bin"), {});
  ASSERT_EQ(run({"-c", "-C", "in.bin"}).status, 0);
  tool("cc -o dump dump.c && ./dump");
  EXPECT_EQ(read_bytes(file("dumped.bin")), Bytes{});
}

}  // namespace
}  // namespace uf2kit
