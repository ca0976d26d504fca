// --info and --json with the built binary, on files of known layout made by
// the library's UF2 writer and by srec_cat; every JSON document is parsed by
// python3.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "formats/little_endian.h"
#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include "tests/support/pipes.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// The string is built from the file's whole byte range, so zero bytes and line ends stay in it and
// its size() equals the file's size.
std::string text_of_file(const fs::path& path) {
  const Bytes bytes = test::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

// Gives lower-case digits, as Python's bytes.hex() does, so the two can be compared. The loop
// variable is unsigned: as a signed char, a byte such as 0xff would shift to a negative index
// instead of giving "ff".
std::string hex_of(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : text) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

// Takes the line end off a message from standard error so that it can be compared with the same
// message inside a JSON string, which carries none.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Python's json.loads reads `document` (failing on anything but one JSON
// value) and binds it to d; each expression is then printed with json.dumps
// and sorted keys, one per line. One python3 process serves a whole test.
std::vector<std::string> json_queries(const std::string& document,
                                      const std::vector<std::string>& expressions) {
  // The decoding is strict: a document that is not valid UTF-8 raises an exception in python3, and
  // the status check below then fails.
  std::string script =
      "import json, sys\n"
      "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n";
  // Expressions are pasted in as source text, so each must be a single Python expression.
  // json.dumps escapes line breaks inside strings, which is why one value takes exactly one line
  // of output.
  for (const std::string& expression : expressions)
    script += "print(json.dumps(" + expression + ", sort_keys=True))\n";
  test::PipedRun python;
  python.argv = {"python3", "-c", script};
  python.standard_input = document;
  const RunResult result = test::run_through_pipes(python);
  EXPECT_EQ(result.status, 0) << result.err << "in: " << document;
  std::vector<std::string> values;
  // Splits the output at its line ends. If the last line has no newline, end is npos, substr takes
  // the rest, and start moves to the size to end the loop.
  for (std::size_t start = 0; start < result.out.size();) {
    const std::size_t end = result.out.find('\n', start);
    values.push_back(result.out.substr(start, end - start));
    start = end == std::string::npos ? result.out.size() : end + 1;
  }
  // The status check above does not stop the test, so python3 may have printed too few lines.
  // Padding with empty strings lets callers index [0] and see a mismatch instead of reading past
  // the end.
  values.resize(expressions.size());
  return values;
}

// The size need not be a multiple of 256: the payload is split into blocks of 256 bytes and the
// last one is filled up, so 300 bytes make two blocks. With std::nullopt no family is set.
Bytes uf2_of(std::size_t size, std::uint32_t base, std::optional<std::uint32_t> family) {
  Uf2Settings settings;
  settings.appstartaddr = base;
  settings.familyid = family;
  return convert_to_uf2(test::random_bytes(size, 1), settings);
}

// Three SAMD51 blocks at 0x2000, a block with a bad magic, two NRF52 blocks
// at 0x3000 (3328 bytes of zero fill after the first run), and a tail of 100
// bytes.
Bytes two_family_uf2() {
  // Only the first word, the block's first magic number, is overwritten; the rest stays well
  // formed. Its address 0x2300 would have continued the first run, so skipping it is what makes
  // the gap start there.
  Bytes bad_block = uf2_of(256, 0x2300, std::nullopt);
  put_le32(bad_block.data(), 0);
  return test::joined({uf2_of(768, 0x2000, 0x55114460), bad_block, uf2_of(512, 0x3000, 0x1B57745F),
                       Bytes(100, 0xEE)});
}

using Info = test::BinaryTest;

// The numbers follow from the layout: six blocks of 512 bytes and a tail of 100 make 3172. The gap
// runs from 0x2300 to 0x3000, which is 0xD00 or 3328 bytes, and 768 + 3328 + 512 gives the 4608
// unpacked bytes.
TEST_F(Info, Uf2TextNamesFamiliesRangesAndOddities) {
  test::write_bytes(file("fw.uf2"), two_family_uf2());
  // The options -c and -o are given on purpose: --info must win over both, say so in a note for
  // each, and leave the directory as it was.
  const RunResult result = run({"-i", "fw.uf2", "-c", "-o", "out.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "file: fw.uf2\n"
            "format: UF2\n"
            "size: 3172 bytes\n"
            "blocks: 6, 5 taken\n"
            "payload sizes: 256 bytes in 5 blocks\n"
            "flags: 0x00002000 (family ID present) in 5 blocks\n"
            "families:\n"
            "  SAMD51 (0x55114460) in 3 blocks\n"
            "  NRF52 (0x1b57745f) in 2 blocks\n"
            "address ranges:\n"
            "  0x2000-0x22ff (768 bytes)\n"
            "  0x3000-0x31ff (512 bytes)\n"
            "start address: 0x2000\n"
            "unpacks to: 4608 bytes\n"
            "oddities:\n"
            "  Block at 1536: bad magic; skipped\n"
            "  Block at 2048: 3328 bytes of zero fill before it, from 0x2300\n"
            "  The last 100 bytes are shorter than a block and are ignored\n");
  EXPECT_EQ(result.err,
            "Note: --output has no effect with --info: nothing is written\n"
            "Note: --convert has no effect with --info: nothing is written\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.uf2"});  // --info writes nothing
}

// JSON gives numbers in decimal and the end of a range as one past its last byte: 8960 is 0x2300,
// where the text form shows 0x22ff. The short tail's offset 3072 is six whole blocks of 512.
TEST_F(Info, Uf2JsonCarriesTheSameFacts) {
  test::write_bytes(file("fw.uf2"), two_family_uf2());
  const RunResult result = run({"--info", "--json", "fw.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json_queries(result.out,
                         {"[d['file'], d['format'], d['size'], d['blocks'], d['trailing_bytes'], "
                          "d['taken_blocks'], d['start_address'], d['image_size'], d['refusal']]",
                          "d['families']", "[d['payload_sizes'], d['flags']]", "d['ranges']",
                          "[[o['kind'], o['offset']] for o in d['oddities']]"}),
            (std::vector<std::string>{
                "[\"fw.uf2\", \"uf2\", 3172, 6, 100, 5, 8192, 4608, null]",
                "[{\"blocks\": 3, \"id\": 1427194976, \"name\": \"SAMD51\"}, "
                "{\"blocks\": 2, \"id\": 458716255, \"name\": \"NRF52\"}]",
                "[[{\"blocks\": 5, \"size\": 256}], [{\"blocks\": 5, \"flags\": 8192}]]",
                "[{\"bytes\": 768, \"end\": 8960, \"first\": 8192}, "
                "{\"bytes\": 512, \"end\": 12800, \"first\": 12288}]",
                "[[\"bad_magic\", 1536], [\"gap\", 2048], [\"short_tail\", 3072]]"}));
}

// What --info says about a file the unpack refuses is what the unpack says.
TEST_F(Info, Uf2RefusalIsTheConversionsMessage) {
  // 1024 bytes make four blocks, at 0x2000, 0x2100, 0x2200 and 0x2300.
  Bytes uf2 = uf2_of(1024, 0x2000, std::nullopt);
  // Byte 12 of a UF2 block is where its target address starts. With 0x2200 gone, block 1 ends at
  // 0x2200 and block 3 starts at 0x2300, hence the gap reported at file offset 3 * 512 = 1536.
  put_le32(uf2.data() + 2 * 512 + 12, 0x2000);  // block 2 repeats block 0
  test::write_bytes(file("fw.uf2"), uf2);
  const RunResult converted = run({"-c", "fw.uf2"});
  // Stops here on any other status, because the text this run leaves on standard error is the
  // expected value further down.
  ASSERT_EQ(converted.status, 1);
  // Describing such a file succeeds: the refusal is one of the facts reported, with status 0 and a
  // null image_size. The message is compared unescaped, which works as long as it holds no quote
  // or backslash.
  const RunResult info = run({"-i", "--json", "fw.uf2"});
  EXPECT_EQ(info.status, 0) << info.err;
  // The repeated block also leaves its own place empty: a gap before the next.
  EXPECT_EQ(json_queries(info.out, {"[d['refusal'], d['image_size']]",
                                    "[[o['kind'], o['offset']] for o in d['oddities']]"}),
            (std::vector<std::string>{"[\"" + trimmed(converted.err) + "\", null]",
                                      "[[\"repeated\", 1024], [\"gap\", 1536]]"}));
}

// Two runs of data and a start address, written by srec_cat as Intel HEX and
// as S-records; the data records are the lines of the types that carry data.
TEST_F(Info, TextFormatsFromSrecCat) {
  struct Case {
    std::string srec_cat_output;
    std::string file;
    std::string format;
    std::string key;
    std::vector<std::string> data_record_starts;  // how a data line begins
  };
  // The S-record case lists all three data types, so the count does not depend on which address
  // width srec_cat picks.
  const Case cases[] = {
      {"-intel", "fw.hex", "Intel HEX", "hex", {":"}},
      {"-motorola -address-length=4", "fw.srec", "S-record", "srec", {"S1", "S2", "S3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The end of a srec_cat range is exclusive: 0x1000 to 0x1100 is 256 bytes and 0x18000 to
    // 0x18040 is 64, together the 320 data bytes expected below. The second range lies above 64
    // KiB, so the HEX file also needs address records, which must not be counted as data.
    ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                           "' && srec_cat -generate 0x1000 0x1100 -repeat-string abc"
                           " -generate 0x18000 0x18040 -constant 0x55"
                           " -execution-start-address 0x1234 -o " +
                           c.file + " " + c.srec_cat_output)
                              .c_str()),
              0);
    const std::string text = text_of_file(file(c.file));
    // The count comes from the file itself, since how srec_cat splits data into records is its own
    // choice. In HEX the type is the two digits at index 7, after the colon, two length digits and
    // four address digits; "00" is data. A line matches at most one of the starts, so none is
    // counted twice.
    std::size_t records = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      for (const std::string& data : c.data_record_starts)
        records += line.starts_with(data) && (data != ":" || line.compare(7, 2, "00") == 0);
    const RunResult described = run({"-i", c.file});
    EXPECT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(described.out, "file: " + c.file + "\nformat: " + c.format +
                                 "\nsize: " + std::to_string(text.size()) +
                                 " bytes\ndata records: " + std::to_string(records) +
                                 "\ndata bytes: 320\n"
                                 "address ranges:\n"
                                 "  0x1000-0x10ff (256 bytes)\n"
                                 "  0x18000-0x1803f (64 bytes)\n"
                                 "entry point: 0x1234\n");
    // The same facts in decimal: the entry 4660 is 0x1234, and the exclusive ends 4352 and 98368
    // are 0x1100 and 0x18040.
    const RunResult json = run({"-i", "--json", c.file});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json_queries(json.out, {"[d['format'], d['data_records'], d['data_bytes'], "
                                      "d['entry'], d['ranges']]"})[0],
              "[\"" + c.key + "\", " + std::to_string(records) +
                  ", 320, 4660, [{\"bytes\": 256, \"end\": 4352, \"first\": 4096}, "
                  "{\"bytes\": 64, \"end\": 98368, \"first\": 98304}]]");
  }
}

// A program built by the host's compiler, described as readelf describes its
// program headers: one range per loaded segment (the linker lays them out
// apart, in ascending order), their file sizes, and the entry point.
TEST_F(Info, ElfSegmentsAsReadelfSeesThem) {
  // The initialised variables need bytes in a writable segment and the code goes into an
  // executable one, so more than one segment is loaded. The array scratch starts as zeros and
  // needs memory but no bytes in the file.
  test::write_text(file("start.c"),
                   "int counter = 42;\n"
                   "int table[100] = {1, 2, 3};\n"
                   "int scratch[64];\n"
                   "void _start(void) {\n"
                   "  for (;;) scratch[counter++ & 63] = table[counter & 99];\n"
                   "}\n");
  // Without the standard library the linker takes _start as the entry point. The W option keeps
  // each program header on one line, which the parsing below relies on.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                         "' && cc -O1 -static -nostdlib -o fw.elf start.c"
                         " && readelf -lhW fw.elf > readelf.txt")
                            .c_str()),
            0);
  std::istringstream readelf(text_of_file(file("readelf.txt")));
  std::string expected_ranges;
  std::uint64_t segments = 0, data_bytes = 0, entry = 0;
  std::string bits, byte_order, machine;
  // One pass serves the file header and the program headers alike: the first word of each line
  // decides what it is, and lines with other first words fall through.
  for (std::string line; std::getline(readelf, line);) {
    std::istringstream fields(line);
    std::string type, offset, virtual_address, physical_address, file_size;
    fields >> type;
    // The header as readelf words it, in the words --info uses.
    if (type == "Class:") bits = line.find("ELF64") != std::string::npos ? "64-bit" : "32-bit";
    if (type == "Data:")
      byte_order = line.find("little endian") != std::string::npos ? "little-endian" : "big-endian";
    if (type == "Machine:") {
      // The names are looked for inside readelf's longer wording, and the first match is kept. A
      // processor that is not in the table leaves machine empty, which ends the test at the
      // assertion after the loop.
      for (const auto& [readelf_name, name] : std::vector<std::pair<std::string, std::string>>{
               {"X86-64", "x86-64"}, {"AArch64", "AArch64"}, {"RISC-V", "RISC-V"}, {"ARM", "ARM"}})
        if (machine.empty() && line.find(readelf_name) != std::string::npos) machine = name;
    }
    // The line reads "Entry point address: 0x...", so two more words are skipped before the value.
    // stoull accepts the 0x prefix in base 16.
    if (type == "Entry") {
      std::string point, address, value;
      fields >> point >> address >> value;
      entry = std::stoull(value, nullptr, 16);
    }
    if (type != "LOAD") continue;
    // The columns after the type are offset, virtual address, physical address and file size.
    // Ranges are expected at the physical address, where the data is loaded from the file's point
    // of view, not at the virtual one.
    fields >> offset >> virtual_address >> physical_address >> file_size;
    const std::uint64_t first = std::stoull(physical_address, nullptr, 16);
    const std::uint64_t size = std::stoull(file_size, nullptr, 16);
    // A segment with no bytes in the file, only memory to be cleared, gives no data and so counts
    // neither as a segment nor as a range here.
    if (size == 0) continue;
    ++segments;
    data_bytes += size;
    // The text form shows the last address inside the range, hence the - 1; a size of zero,
    // already skipped, would have put it before the first.
    expected_ranges += "  " + format_hex(static_cast<std::int64_t>(first)) + "-" +
                       format_hex(static_cast<std::int64_t>(first + size - 1)) + " (" +
                       std::to_string(size) + " bytes)\n";
  }
  // With fewer than two segments the test would say nothing about several ranges or their order,
  // so it stops and shows what readelf printed.
  ASSERT_GE(segments, 2u) << text_of_file(file("readelf.txt"));
  ASSERT_FALSE(machine.empty()) << "a host processor this test does not know";
  const RunResult described = run({"-i", "fw.elf"});
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_EQ(
      described.out,
      "file: fw.elf\nformat: ELF\nsize: " +
          std::to_string(test::read_bytes(file("fw.elf")).size()) + " bytes\nmachine: " + machine +
          " (" + bits + ", " + byte_order + ")\nsegments: " + std::to_string(segments) +
          "\ndata bytes: " + std::to_string(data_bytes) + "\naddress ranges:\n" + expected_ranges +
          "entry point: " + format_hex(static_cast<std::int64_t>(entry)) + "\n");
  const RunResult json = run({"-i", "--json", "fw.elf"});
  EXPECT_EQ(
      json_queries(json.out, {"[d['format'], d['segments'], d['data_bytes'], d['entry']]"})[0],
      "[\"elf\", " + std::to_string(segments) + ", " + std::to_string(data_bytes) + ", " +
          std::to_string(entry) + "]");
  // The expected JSON is cut from the text form's words: "64-bit" gives the number 64, without
  // quotes, and "little-endian" gives "little".
  EXPECT_EQ(json_queries(json.out, {"[d['machine']['name'], d['machine']['bits'], "
                                    "d['machine']['byte_order']]"})[0],
            "[\"" + machine + "\", " + bits.substr(0, 2) + ", \"" +
                byte_order.substr(0, byte_order.find('-')) + "\"]");
}

TEST_F(Info, BinaryIsPlacedAtTheBase) {
  test::write_bytes(file("fw.bin"), test::random_bytes(1000, 1));
  // 1000 is 0x3e8, so the last byte lies at 0x100003e7. A single range stands on the same line as
  // its heading.
  const RunResult text = run({"-i", "fw.bin", "-b", "0x10000000"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "file: fw.bin\nformat: binary image\nsize: 1000 bytes\nbase: 0x10000000\n"
            "address ranges: 0x10000000-0x100003e7 (1000 bytes)\n");
  // Without -b the base is 8192, that is 0x2000, and the exclusive end is 9192.
  const RunResult json = run({"-i", "--json", "fw.bin"});
  EXPECT_EQ(json_queries(json.out, {"[d['format'], d['size'], d['base'], d['ranges']]"})[0],
            "[\"binary\", 1000, 8192, [{\"bytes\": 1000, \"end\": 9192, \"first\": 8192}]]");
}

TEST_F(Info, ABinaryRangeStaysInsideThe64BitRange) {
  // The 100 bytes are what the bases below are chosen for: 0x7fffffffffffff9c + 99 is
  // 0x7fffffffffffffff, the largest signed 64-bit number.
  test::write_bytes(file("fw.bin"), test::random_bytes(100, 1));
  // Its last byte at the very top: described, the end one past it.
  const RunResult top = run({"-i", "--json", "-b", "0x7fffffffffffff9c", "fw.bin"});
  EXPECT_EQ(top.status, 0) << top.err;
  // The end, 9223372036854775808, is 2 to the power 63 and no longer fits a signed 64-bit integer,
  // so it has to be printed as an unsigned one. Python's integers have no such limit and read it
  // back exactly.
  EXPECT_EQ(json_queries(top.out, {"d['ranges']"})[0],
            "[{\"bytes\": 100, \"end\": 9223372036854775808, \"first\": 9223372036854775708}]");
  const RunResult top_text = run({"-i", "-b", "0x7fffffffffffff9c", "fw.bin"});
  EXPECT_NE(top_text.out.find("address ranges: 0x7fffffffffffff9c-0x7fffffffffffffff (100 bytes)"),
            std::string::npos)
      << top_text.out;
  // One byte further: refused, in both forms, nothing printed on standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i", "-b", "0x7fffffffffffff9d", "fw.bin"},
        std::vector<std::string>{"-i", "--json", "-b", "0x7fffffffffffffff", "fw.bin"}}) {
    const RunResult past = run(args);
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.out, "");
    // The two bases differ only in their last two digits, 9d and ff, so the check stops before
    // them and serves both runs.
    EXPECT_TRUE(past.err.starts_with("The image's 100 bytes at base 0x7fffffffffffff")) << past.err;
    EXPECT_TRUE(past.err.ends_with(" run past the top of the 64-bit address range\n")) << past.err;
  }
  // A base below zero is described as given, as before.
  const RunResult negative = run({"-i", "-b", "-5", "fw.bin"});
  EXPECT_EQ(negative.status, 0) << negative.err;
}

// --info refuses what the conversion refuses, with its message and status.
TEST_F(Info, RefusesWhatTheConversionRefuses) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // Both HEX cases set the upper address half to 0xFFFF. The first puts 16 bytes at 0xFFFFFFF8, so
  // the ninth falls on 0x100000000; the second has one byte that fits and then two at 0xFFFFFFFF.
  // In the checksum case the record's bytes add up to 0x1e, whose two's complement is 0xe2.
  // Columns count from 1.
  const Case cases[] = {
      {"HEX data past 4 GiB",
       ":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F81\n:00000001FF\n",
       "Target address 0x100000000 does not fit in 32 bits"},
      {"HEX data past 4 GiB, in a later record",
       ":02000004FFFFFC\n:01FFFE000101\n:02FFFF000102FD\n:00000001FF\n",
       "Target address 0x100000000 does not fit in 32 bits"},
      {"S-record data past 4 GiB", test::srec_record('3', 4, 0xFFFFFFF8, Bytes(16, 1)) + "\n",
       "Target address 0x100000000 does not fit in 32 bits"},
      {"a HEX checksum", ":0400100001020304E3\n:00000001FF\n",
       "fw.txt:1: checksum 0xe3, should be 0xe2"},
      {"a letter in S-record text", "S1130000000102030405060708090A0B0C0D0E0G74\nS9030000FC\n",
       "fw.txt:1: unexpected 'G' at column 40"},
  };
  // Each case overwrites the same fw.txt. The checks are EXPECTs that name the case, so one
  // failure does not hide the others.
  for (const Case& c : cases) {
    test::write_text(file("fw.txt"), c.text);
    const RunResult converted = run({"-c", "fw.txt"});
    EXPECT_EQ(converted.status, 1) << c.what;
    EXPECT_EQ(converted.err, c.message + "\n") << c.what;
    // An empty string stands for the text form: it is not passed on, since the program would get
    // it as an argument of its own.
    for (const char* json : {"", "--json"}) {
      std::vector<std::string> args = {"-i", "fw.txt"};
      if (*json) args.push_back(json);
      const RunResult described = run(args);
      EXPECT_EQ(described.status, 1) << c.what;
      EXPECT_EQ(described.out, "") << c.what;
      EXPECT_EQ(described.err, c.message + "\n") << c.what;
    }
  }
}

TEST_F(Info, StandardInputIsDescribed) {
  const Bytes uf2 = uf2_of(300, 0x8000, std::nullopt);
  // The name "-" stands for standard input and is also what the description gives as the file. The
  // 300 bytes fill two blocks, so the range is 512 bytes long, from 32768 (0x8000) to 33280.
  const RunResult result =
      test::run_uf2kit_through_pipes({"-i", "--json", "-"}, {uf2.begin(), uf2.end()}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json_queries(result.out, {"[d['file'], d['format'], d['blocks'], d['ranges']]"})[0],
            "[\"-\", \"uf2\", 2, [{\"bytes\": 512, \"end\": 33280, \"first\": 32768}]]");
}

// Finding no drive is not an error: the status is 0 and the key is still there with an empty
// array, so a reader of the JSON needs no special case.
TEST_F(Info, ListJsonWithoutDrivesIsAnEmptyList) {
  const RunResult result = run({"--list", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json_queries(result.out, {"d"})[0], "{\"drives\": []}");
}

// Spaces, quotes, a backslash, a tab, UTF-8 and bytes that are not UTF-8 in
// the drive path and the board identifier all read back exactly.
TEST_F(Info, ListJsonKeepsAwkwardPathsAndIdentifiersExact) {
  // The spaces after \xfe and \xa9 also end the hex escapes: a letter from a to f right behind one
  // would be read as another digit of it.
  const std::string name = "BOOT \"2\" \\ \xff\xfe caf\xc3\xa9 end";
  const fs::path drive = file(name);
  fs::create_directory(drive);
  // The identifier ends in two spaces, which must survive, while the carriage return that ends the
  // line in the file must not become part of it.
  const std::string id = "Feather M4 \"Express\"\ttab  ";
  test::write_text(drive / "INFO_UF2.TXT", "UF2 Bootloader\r\nBoard-ID: " + id + "\r\n");
  const RunResult result = run({"-l", "--json", "-d", drive.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  // Bytes that are not UTF-8 come back from JSON as lone surrogates, 0xff as U+DCFF, and
  // surrogateescape turns them into the bytes again. Comparing in hex keeps python3's output plain
  // ASCII whatever the path holds.
  EXPECT_EQ(
      json_queries(result.out,
                   {"[x['path'].encode('utf-8', 'surrogateescape').hex() for x in d['drives']]",
                    "[x['board_id'] for x in d['drives']]"}),
      (std::vector<std::string>{"[\"" + hex_of(drive.string()) + "\"]",
                                R"(["Feather M4 \"Express\"\ttab  "])"}));
}

}  // namespace
}  // namespace uf2kit
