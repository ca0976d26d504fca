// Several inputs gathered into one image and written in every output format,
// run through the built binary. Intel HEX and S-record outputs are read back
// by objcopy and srec_cat; UF2 outputs are taken by the bootloader model of
// tests/support. The expected image is the inputs' bytes put by address into
// a map here, apart from the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/binary_test.h"
#include "tests/support/elf_files.h"
#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

using test::RunResult;

constexpr std::uint32_t SAMD51 = 0x55114460;
constexpr std::uint32_t NRF52 = 0x1B57745F;

// The image the inputs make: each byte at its address.
using Memory = std::map<std::uint64_t, std::uint8_t>;

// A byte put later replaces an earlier one at the same address, so the order of calls would matter
// for parts that overlap; the parts of the merges below do not.
void put(Memory& memory, std::uint64_t address, ByteView bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) memory[address + i] = bytes[i];
}

// From the lowest address to the highest, `fill` where no input gives a byte.
Bytes flat(const Memory& memory, std::uint8_t fill) {
  // An empty map has no first or last element to read, so this must come before the next two
  // lines.
  if (memory.empty()) return {};
  const std::uint64_t first = memory.begin()->first;
  // Both ends are included, hence the + 1: the two binaries run from 0x10000000 to 0x100032bb,
  // which makes 12988 bytes. The whole span is allocated, gaps too, so the parts of a test image
  // should not lie far apart.
  Bytes bytes(memory.rbegin()->first - first + 1, fill);
  for (const auto& [address, byte] : memory) bytes[address - first] = byte;
  return bytes;
}

// The result is also pasted into srec_cat command lines, so it has to stay a number that the tool
// can read, such as 0x10000000.
std::string hex_address(std::uint64_t address) { return format_hex(address); }

std::string read_text(const std::filesystem::path& path) {
  const Bytes bytes = test::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

// An ELF file whose one segment loads `data` at `address`.
Bytes elf_loading(ByteView data, std::uint32_t address) {
  // Where the segment's bytes start in the file, leaving the space before it to the headers.
  constexpr std::uint32_t OFFSET = 0x100;
  // The segment is given as its file offset, address and size, and the second argument is the
  // length of the whole file. The cast is needed because a size_t may not be narrowed inside
  // braces. The data itself is copied in afterwards.
  Bytes elf = test::elf_of({{OFFSET, address, static_cast<std::uint32_t>(data.size())}},
                           OFFSET + data.size());
  std::copy(data.begin(), data.end(), elf.begin() + OFFSET);
  return elf;
}

// One input file: its name on the command line and its bytes.
struct Input {
  // May end in @ADDRESS, which is not part of the name the bytes are written under.
  std::string argument;
  std::string file;
  Bytes bytes;
};

// The expected memory is filled from the same parts as the inputs and never from the program's
// output, so a mistake in the program cannot slip into what it is compared with.
struct Merge {
  std::string title;
  std::vector<Input> inputs;
  Memory memory;
  std::optional<std::uint32_t> family;  // the UF2 output's
};

// Pseudo-random parts, each put where the case says.
Merge two_binaries() {
  // The first part ends at 0x10001387 and the second starts at 0x10003000, which leaves a gap of
  // 7288 bytes for the fill tests.
  const Bytes app = test::random_bytes(5000, 1);
  const Bytes data = test::random_bytes(700, 2);
  Merge merge{"two binary images",
              {{"app.bin@0x10000000", "app.bin", app}, {"data.bin@0x10003000", "data.bin", data}},
              {},
              {}};
  put(merge.memory, 0x10000000, app);
  put(merge.memory, 0x10003000, data);
  return merge;
}

Merge elf_and_file_system() {
  const Bytes code = test::random_bytes(3000, 3);
  const Bytes fs = test::random_bytes(4096, 4);
  // The ELF file brings its address in its segment, while the plain binary needs one on the
  // command line. They start 0x40000 bytes apart, so nearly all of the span between them is gap.
  Merge merge{
      "an ELF file and a file system beside it",
      {{"fw.elf", "fw.elf", elf_loading(code, 0x10000000)}, {"fs.bin@0x10040000", "fs.bin", fs}},
      {},
      {}};
  put(merge.memory, 0x10000000, code);
  put(merge.memory, 0x10040000, fs);
  return merge;
}

Merge hex_sharing_a_page_with_binary() {
  // The HEX data ends inside a page the binary image goes on filling.
  const Bytes boot = test::random_bytes(0x130, 5);
  // The HEX data is 0x130 bytes long, so its last 0x30 bytes lie in the page from 0x8000100 to
  // 0x80001ff, and the application goes on at 0x8000130 without a gap. In UF2 output one block has
  // to carry bytes of both inputs.
  const Bytes app = test::random_bytes(1000, 6);
  Merge merge{"a HEX bootloader and an application in the same page",
              {{"boot.hex", "boot.hex", test::joined({bytes_of(test::hex_of(boot, 0x8000000))})},
               {"app.bin@0x8000130", "app.bin", app}},
              {},
              {}};
  put(merge.memory, 0x8000000, boot);
  put(merge.memory, 0x8000130, app);
  return merge;
}

Merge uf2_and_binary() {
  const Bytes radio = test::random_bytes(2048, 7);
  const Bytes app = test::random_bytes(512, 8);
  // Only the UF2 input names a family, and no -f is given; the merged output is expected to take
  // the family over for the binary's blocks as well.
  Merge merge{"a UF2 radio stack and a binary application",
              {{"radio.uf2", "radio.uf2", convert_to_uf2(radio, Uf2Settings{0x26000, NRF52})},
               {"app.bin@0x27000", "app.bin", app}},
              {},
              NRF52};
  put(merge.memory, 0x26000, radio);
  put(merge.memory, 0x27000, app);
  return merge;
}

class Merges : public test::BinaryTest {
 protected:
  // Has to run before convert, which only names the files. Those of an earlier merge stay in the
  // directory, which does no harm as they are not named.
  void write_inputs(const Merge& merge) const {
    for (const Input& input : merge.inputs) test::write_bytes(file(input.file), input.bytes);
  }

  // Puts the inputs first, in the order of the merge, and then the options. The result is returned
  // unchecked, so each caller decides which status it expects.
  RunResult convert(const Merge& merge, const std::vector<std::string>& options) const {
    std::vector<std::string> args{"-c"};
    for (const Input& input : merge.inputs) args.push_back(input.argument);
    args.insert(args.end(), options.begin(), options.end());
    return run(args);
  }

  // Runs a tool in the test's directory; true when it succeeds.
  bool tool(const std::string& command) const {
    // The tool's error output goes to tool.err in the same directory and is replaced at each call.
    // The quotes let the directory's path contain spaces.
    const std::string line = "cd '" + dir.path().string() + "' && " + command + " 2>tool.err";
    return std::system(line.c_str()) == 0;
  }
};

std::vector<Merge> merges() {
  return {two_binaries(), elf_and_file_system(), hex_sharing_a_page_with_binary(),
          uf2_and_binary()};
}

TEST_F(Merges, HexAndSrecordOutputsReadBackToTheImage) {
  for (const Merge& merge : merges()) {
    SCOPED_TRACE(merge.title);
    write_inputs(merge);
    const std::uint64_t first = merge.memory.begin()->first;
    // Gaps are expected as zeros, because that is what they hold once the tools have turned the
    // records into a flat binary file.
    const Bytes expected = flat(merge.memory, 0);

    // Each round writes to the same names, so a failed step must stop the test: otherwise the
    // output of the merge before would be compared.
    ASSERT_EQ(convert(merge, {"-O", "hex", "-o", "out.hex"}).status, 0);
    ASSERT_TRUE(tool("objcopy -I ihex -O binary out.hex objcopy.bin"));
    EXPECT_EQ(test::read_bytes(file("objcopy.bin")), expected);
    // In a binary file srec_cat puts each byte at its address, so the data is first moved down to
    // 0; an image at 0x10000000 would otherwise start 256 MiB into the file. objcopy begins at the
    // lowest address by itself.
    ASSERT_TRUE(tool("srec_cat out.hex -intel -offset -" + hex_address(first) +
                     " -o srec_cat.bin -binary"));
    EXPECT_EQ(test::read_bytes(file("srec_cat.bin")), expected);

    // objcopy's own name for the format picks it too.
    ASSERT_EQ(convert(merge, {"--as", "srec", "-o", "out.srec"}).status, 0);
    ASSERT_TRUE(tool("objcopy -I srec -O binary out.srec objcopy.bin"));
    EXPECT_EQ(test::read_bytes(file("objcopy.bin")), expected);
    ASSERT_TRUE(
        tool("srec_cat out.srec -offset -" + hex_address(first) + " -o srec_cat.bin -binary"));
    EXPECT_EQ(test::read_bytes(file("srec_cat.bin")), expected);
    // Every record is checked as it is read, its checksum included.
    EXPECT_TRUE(tool("srec_cat out.srec -o /dev/null"));
  }
}

TEST_F(Merges, HexOutputIsUpperCaseWithSixteenBytesARecord) {
  const Merge merge = two_binaries();
  write_inputs(merge);
  ASSERT_EQ(convert(merge, {"-O", "ihex", "-o", "out.hex"}).status, 0);
  const std::string hex = read_text(file("out.hex"));
  // The first record sets the upper half of the address: two bytes, offset 0000, type 04, value
  // 1000, for data at 0x10000000. Its bytes add up to 0x16, and 0x100 - 0x16 is the checksum EA.
  EXPECT_EQ(hex.substr(0, 16), ":020000041000EA\n");
  EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos);
  EXPECT_TRUE(hex.ends_with(":00000001FF\n"));
  std::size_t longest = 0;
  for (std::size_t at = 0, end; at < hex.size(); at = end + 1) {
    end = hex.find('\n', at);
    longest = std::max(longest, end - at);
  }
  // 11 characters are fixed: the colon, two for the length, four for the address, two for the type
  // and two for the checksum. Sixteen data bytes add 32, so a full record has 43.
  EXPECT_EQ(longest, 11 + 2 * 16u);
}

TEST_F(Merges, Uf2OutputIsOneRunOfPagesInAddressOrder) {
  for (const Merge& merge : merges()) {
    SCOPED_TRACE(merge.title);
    write_inputs(merge);
    // The fill is not the default, so bytes that were filled can be told from ones left at zero.
    const RunResult result = convert(merge, {"-o", "out.uf2", "--gap-fill", "0xff"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes uf2 = test::read_bytes(file("out.uf2"));
    // The model checks numbers 0 to N-1 of N, the family, and no address twice.
    const test::Flash flash = test::flash_like_a_bootloader(uf2, merge.family);
    // Comparing with an empty vector, instead of asking whether it is empty, makes a failure print
    // the faults themselves.
    EXPECT_EQ(flash.faults, std::vector<std::string>{});
    // The at() call throws for an address that no block wrote, so a missing byte fails the test
    // just as a wrong one does.
    for (const auto& [address, byte] : merge.memory) ASSERT_EQ(flash.bytes.at(address), byte);
    // The rest of each page is the gap fill.
    for (const auto& [address, byte] : flash.bytes)
      if (!merge.memory.contains(address)) {
        // Together with the loop before it this covers every flashed byte: it is either an input's
        // byte or the fill. The shared page of the HEX case shows it well: its data ends at
        // 0x8000517, so 232 bytes up to 0x80005ff must be 0xff.
        ASSERT_EQ(byte, 0xFF) << hex_address(address);
      }
    // Inputs may be gathered in any order, but the blocks must come out with ascending addresses.
    EXPECT_TRUE(std::is_sorted(flash.block_addresses.begin(), flash.block_addresses.end()));
  }
}

TEST_F(Merges, BinaryAndCArrayOutputsFillTheGaps) {
  for (const Merge& merge : merges()) {
    SCOPED_TRACE(merge.title);
    write_inputs(merge);
    // Two fills are tested: the one given here, and in the C array below, where no --gap-fill is
    // passed, the default of zero.
    ASSERT_EQ(convert(merge, {"-O", "binary", "-o", "out.bin", "--gap-fill", "0x5a"}).status, 0);
    EXPECT_EQ(test::read_bytes(file("out.bin")), flat(merge.memory, 0x5A));
    ASSERT_EQ(convert(merge, {"-O", "c", "-o", "out.h", "-n", "image"}).status, 0);
    EXPECT_EQ(read_text(file("out.h")), test::carray_of(flat(merge.memory, 0), "image"));
  }
}

TEST_F(Merges, SummaryAndDefaultNames) {
  const Merge merge = two_binaries();
  write_inputs(merge);
  // Without -o the output is named after the format, in the directory the program runs in:
  // flash.srec here and flash.uf2 below.
  const RunResult result = convert(merge, {"-O", "srec"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Converting to srec, output size: "));
  EXPECT_NE(result.out.find(", start address: 0x10000000\nWrote "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(file("flash.srec")));
  // Several inputs without -O give UF2.
  EXPECT_EQ(convert(merge, {}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(file("flash.uf2")));
}

TEST_F(Merges, AFileNamedWithAnAtSignIsThatFile) {
  const Bytes image = test::random_bytes(300, 9);
  test::write_bytes(file("fw@0x100"), image);
  // The file's name looks like an input with an address. The base comes from -b, and the start
  // address 0x4000 in the output shows that the name was not split at the sign and 0x100 not taken
  // as the base.
  const RunResult result = run({"-c", "fw@0x100", "-b", "0x4000", "-O", "bin", "-o", "out.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to bin, output size: 300, start address: 0x4000\n"
            "Wrote 300 bytes to out.bin.\n");
}

// Refusals: status 1, the message, nothing written.
TEST_F(Merges, RefusalsWriteNothing) {
  const Bytes fs = test::random_bytes(4096, 4);
  const Bytes code = test::random_bytes(0x800, 3);
  // The segment starts 0x400 bytes below the file system and is 0x800 long, so its second half
  // lies on top of it, from 0x10040000 on.
  test::write_bytes(file("fw.elf"), elf_loading(code, 0x10040000 - 0x400));
  test::write_bytes(file("fs.bin"), fs);
  test::write_bytes(file("far.bin"), code);
  test::write_text(file("fw.hex"), test::hex_of(code, 0x1000));
  test::write_text(file("bad.hex"), ":0400100001020304E2\n:040020000102030400\n:00000001FF\n");
  // Both families start at 0x2000, so their blocks would also collide by address; what is reported
  // is the mix of families, which -f can settle.
  Bytes two_families = convert_to_uf2(code, Uf2Settings{0x2000, SAMD51});
  const Bytes other = convert_to_uf2(fs, Uf2Settings{0x2000, NRF52});
  two_families.insert(two_families.end(), other.begin(), other.end());
  test::write_bytes(file("both.uf2"), two_families);
  // The same address twice, with other bytes the second time.
  test::write_bytes(file("twice.uf2"),
                    test::joined({convert_to_uf2(code, Uf2Settings{0x2000, std::nullopt}),
                                  convert_to_uf2(fs, Uf2Settings{0x2000, std::nullopt})}));

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // In the gap case the first file ends at 0x17ff, and 0x2000000 - 0x1800 is 33548288 bytes, over
  // three times the limit. Only formats without addresses of their own need that fill, which is
  // why the message points to hex and srec.
  const std::vector<Refusal> refusals{
      {{"fw.elf", "fs.bin@0x10040000"}, "fs.bin@0x10040000 overlaps fw.elf at 0x10040000\n"},
      {{"far.bin@0x1000", "fs.bin@0x2000000", "-O", "bin"},
       "The gap of 33548288 bytes between 0x17ff and 0x2000000 is more than the 10 MiB a binary "
       "image is filled with; -O hex or -O srec leaves gaps out\n"},
      {{"both.uf2"},
       "both.uf2 holds blocks of several families, SAMD51 (0x55114460) and NRF52 (0x1b57745f); "
       "pick one with -f FAMILY\n"},
      {{"both.uf2", "-O", "hex"},
       "both.uf2 holds blocks of several families, SAMD51 (0x55114460) and NRF52 (0x1b57745f); "
       "pick one with -f FAMILY\n"},
      {{"both.uf2", "-f", "STM32F4", "-O", "hex"},
       "both.uf2 holds no blocks of family 0x57755a57, only of SAMD51 (0x55114460) and NRF52 "
       "(0x1b57745f)\n"},
      {{"twice.uf2", "-O", "bin"}, "twice.uf2 gives address 0x2000 twice, with different bytes\n"},
      {{"fw.hex@0x1000", "fs.bin@0x8000"},
       "fw.hex@0x1000: Intel HEX input carries its own addresses; only a binary image takes "
       "@ADDRESS\n"},
      // A faulty record among several inputs is named by its input and line.
      {{"fs.bin@0x8000", "bad.hex"}, "bad.hex:2: checksum 0x00, should be 0xd2\n"},
  };
  for (const Refusal& refusal : refusals) {
    // The output is named explicitly, so that one written by mistake would show up in the
    // directory listing. These three arguments come first, which makes args[3] the refusal's first
    // input and a fitting name for the trace.
    std::vector<std::string> args{"-c", "-o", "out"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    SCOPED_TRACE(args[3]);
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, refusal.message);
    // The list is exact: neither the output nor a temporary file may be left behind by a refused
    // run.
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.hex", "both.uf2", "far.bin", "fs.bin",
                                                   "fw.elf", "fw.hex", "twice.uf2"}));
  }
}

TEST_F(Merges, MinusFPicksOneFamilyOfAUf2) {
  const Bytes samd = test::random_bytes(600, 1);
  const Bytes nrf = test::random_bytes(700, 2);
  Bytes both = convert_to_uf2(samd, Uf2Settings{0x2000, SAMD51});
  const Bytes other = convert_to_uf2(nrf, Uf2Settings{0x2000, NRF52});
  both.insert(both.end(), other.begin(), other.end());
  test::write_bytes(file("both.uf2"), both);

  // The blocks of the two families cover the same addresses. Without the filter they would
  // collide; with it, only the NRF52 bytes may appear in the output.
  RunResult result = run({"-c", "both.uf2", "-f", "NRF52", "-o", "nrf.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  Bytes expected = nrf;
  // 700 bytes take three blocks, and a block's payload is 256 bytes, so 68 zero bytes follow the
  // data. Growing the vector adds just those zeros.
  expected.resize(768);  // the last block's whole payload
  EXPECT_EQ(test::read_bytes(file("nrf.bin")), expected);

  // Retargeted: the blocks of one family, given another, numbered as one run.
  result = run({"-c", "both.uf2", "-f", "SAMD51", "-O", "uf2", "-o", "samd.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  test::write_bytes(file("samd_only.uf2"), test::read_bytes(file("samd.uf2")));
  // Here the input has blocks of a single family and the output is UF2, so -f does not select but
  // sets the family of the output. For the file with two families, the same name without a match
  // is refused in the test above.
  result = run({"-c", "samd_only.uf2", "-f", "STM32F4", "-O", "uf2", "-o", "stm.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  const test::Flash flash =
      test::flash_like_a_bootloader(test::read_bytes(file("stm.uf2")), 0x57755A57);
  EXPECT_EQ(flash.faults, std::vector<std::string>{});
  // Only the 600 original bytes are compared; the fill after them in the last block is left out.
  EXPECT_EQ(flash.read(0x2000, samd.size()), samd);
}

TEST_F(Merges, JoinedUf2IsWrittenAsOneRunWithANote) {
  const Bytes first = test::random_bytes(1024, 1);
  const Bytes second = test::random_bytes(768, 2);
  // The two files give four and three blocks, each numbered from 0. A bootloader that counts block
  // numbers would see 0 to 2 twice and could stop too early, so the output must number all seven
  // as one run.
  test::write_bytes(file("joined.uf2"),
                    test::joined({convert_to_uf2(first, Uf2Settings{0x10000000, std::nullopt}),
                                  convert_to_uf2(second, Uf2Settings{0x10010000, std::nullopt})}));
  const RunResult result = run({"-c", "joined.uf2", "-O", "uf2", "-o", "one.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "Note: joined.uf2 holds 2 runs of blocks, each numbered from 0; they are written as "
            "one run so that the board takes them all.\n");
  // The model finds no fault only if the numbering was redone over both runs; the two reads then
  // show that each run kept its own address.
  const test::Flash flash =
      test::flash_like_a_bootloader(test::read_bytes(file("one.uf2")), std::nullopt);
  EXPECT_EQ(flash.faults, std::vector<std::string>{});
  EXPECT_EQ(flash.read(0x10000000, first.size()), first);
  EXPECT_EQ(flash.read(0x10010000, second.size()), second);
}

TEST_F(Merges, InfoDescribesEachInputThenTheImage) {
  const Merge merge = two_binaries();
  write_inputs(merge);
  const RunResult result = run({"-i", "app.bin@0x10000000", "data.bin@0x10003000"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The descriptions are separated by empty lines, and each input appears with its @ADDRESS as it
  // was typed. The final size, 5700, is the sum of 5000 and 700 and does not count the gap, unlike
  // the flat image with its 12988 bytes.
  EXPECT_EQ(result.out,
            "file: app.bin@0x10000000\nformat: binary image\nsize: 5000 bytes\n"
            "base: 0x10000000\naddress ranges: 0x10000000-0x10001387 (5000 bytes)\n"
            "\n"
            "file: data.bin@0x10003000\nformat: binary image\nsize: 700 bytes\n"
            "base: 0x10003000\naddress ranges: 0x10003000-0x100032bb (700 bytes)\n"
            "\n"
            "image of 2 inputs\naddress ranges:\n"
            "  0x10000000-0x10001387 (5000 bytes)\n"
            "  0x10003000-0x100032bb (700 bytes)\n"
            "size: 5700 bytes\n");
}

}  // namespace
}  // namespace uf2kit
