// The mistakes a new user makes, caught before they reach a board: inputs
// that are plainly not firmware, and options the chosen mode of the run
// leaves unused, each named in a note while the run does what it does
// without it. The real binary on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include "tests/support/pipes.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>

namespace uf2kit {
namespace {

using test::RunResult;

// Writes the low `size` bytes of `value`, lowest byte first, so 0x08000000 in 4 bytes becomes 00
// 00 00 08. There is no bounds check: `bytes` must already reach `at + size`, and `size` may be at
// most 8, or the shift would exceed the width of `value`.
void put(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
}

// A little-endian executable of the class `bits` for `machine`, with one
// loaded segment of `data` at 0x08000000.
Bytes elf_for(std::uint16_t machine, int bits, ByteView data) {
  const bool wide = bits == 64;
  const std::size_t header = wide ? 64 : 52;
  const std::size_t program_header = wide ? 56 : 32;
  // Both headers start out as zeros, so fields not written below, such as the section table
  // offset, the flags and the alignment, stay 0.
  Bytes elf(header + program_header);
  // The fifth byte is the file class, 2 for 64-bit and 1 for 32-bit; the two after it mean
  // little-endian data and identification version 1.
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(wide ? 2 : 1), 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put(elf, 16, 2, 2);  // an executable
  put(elf, 18, machine, 2);
  put(elf, 20, 1, 4);
  // Addresses and offsets are 8 bytes wide in the 64-bit class and 4 in the 32-bit one, so the
  // later field positions are worked out from `word`.
  const std::size_t word = wide ? 8 : 4;
  put(elf, 24, 0x08000000, word);                  // e_entry
  put(elf, 24 + word, header, word);               // e_phoff
  // Skips e_entry, e_phoff and e_shoff, one word each, then the 4 bytes of e_flags: 24 + 3 * 8 + 4
  // = 52 in the 64-bit class, 24 + 3 * 4 + 4 = 40 in the 32-bit one.
  put(elf, 24 + 3 * word + 4, header, 2);          // e_ehsize
  put(elf, 24 + 3 * word + 6, program_header, 2);  // e_phentsize
  put(elf, 24 + 3 * word + 8, 1, 2);               // e_phnum
  const std::size_t p = header;
  put(elf, p, 1, 4);                                // PT_LOAD
  // The 64-bit layout puts p_flags between p_type and p_offset, while the 32-bit one keeps it near
  // the end, hence 8 or 4 bytes to skip.
  const std::size_t fields = wide ? p + 8 : p + 4;  // p_offset onwards
  // The segment's file offset is the size of the two headers, 120 or 84 bytes. This has to run
  // before the resize below, while `elf` holds nothing else.
  put(elf, fields, elf.size(), word);
  put(elf, fields + word, 0x08000000, word);
  put(elf, fields + 2 * word, 0x08000000, word);
  put(elf, fields + 3 * word, data.size(), word);
  put(elf, fields + 4 * word, data.size(), word);
  elf.resize(elf.size() + data.size());
  // `elf.end()` is taken after the resize, which may move the buffer. With empty `data` the file
  // ends at its headers and describes a segment of zero length.
  if (!data.empty()) std::copy(data.begin(), data.end(), elf.end() - data.size());
  return elf;
}

Bytes bytes_of_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Longer than 64 bytes, and holding a tab, a carriage return and newlines, so the cases that
// expect the text note also show that these control characters still count as text.
const std::string PROSE =
    "uf2kit converts firmware images between raw binary, Intel HEX and UF2.\n"
    "\tThis file is a note about it, not firmware.\r\n";

using PlainMistakes = test::BinaryTest;

// Builds the expected output by calling the library directly, so the tests compare what the binary
// writes with what the library returns for the same image and start address.
Bytes uf2_at(ByteView image, std::uint32_t base) {
  Uf2Settings settings;
  settings.appstartaddr = base;
  return convert_to_uf2(image, settings);
}

// Passes no array name, so it matches runs of `-C` that are given no `-n`.
Bytes carray_of(ByteView image) {
  const std::string text = convert_to_carray(image);
  return Bytes(text.begin(), text.end());
}

// Each note goes to standard error; the summary and the output are what the
// conversion gives without it.
TEST_F(PlainMistakes, InputsThatAreNotFirmwareAreNamedAndStillConverted) {
  const Bytes firmware = test::random_bytes(300, 4);
  test::write_bytes(file("fw.bin"), firmware);
  // The generated header becomes an input further down, so a failure here has to end the test at
  // once.
  ASSERT_EQ(run({"-c", "-C", "-n", "app_image", "-o", "app_image.h", "fw.bin"}).status, 0);
  const Bytes c_source = test::read_bytes(file("app_image.h"));
  // 71 bytes of plain text, long enough for the text note as well; the case that uses it expects
  // the C note alone.
  const Bytes by_hand =
      bytes_of_text("static const uint8_t fw[] =\n{\n  0x01, 0x02, 0x03, 0x04, 0x05, 0x06,\n};\n");
  const Bytes prose = bytes_of_text(PROSE);
  const Bytes data = test::random_bytes(600, 5);
  const std::string text_note =
      " looks like text, not a binary image; it is converted byte for byte.\n";
  const std::string c_note = " looks like C source (a C array?); uf2kit reads images, not C.\n";
  const auto elf_note = [](const std::string& machine) {
    return " is an ELF file for " + machine + ", not for a microcontroller.\n";
  };
  struct Case {
    const char* what;
    Bytes input;
    std::vector<std::string> options;
    std::string note;  // after "Note: " and the input's name
    Bytes output;
  };
  // The text note starts at 64 bytes: 64 letters draw it and 63 do not. One 0x01 byte, or bytes
  // above 127, turn it off. Asking for `-C` silences the text note but not the C one. The ELF
  // cases expect the UF2 of the 600 segment bytes at the segment's address, not of the whole file,
  // and ARM and RISC-V draw no note.
  const Case cases[] = {
      {"prose", prose, {}, text_note, uf2_at(prose, 0x2000)},
      {"64 bytes of text", Bytes(64, 'a'), {}, text_note, uf2_at(Bytes(64, 'a'), 0x2000)},
      {"63 bytes of text", Bytes(63, 'a'), {}, "", uf2_at(Bytes(63, 'a'), 0x2000)},
      {"text with a control byte",
       bytes_of_text(PROSE + '\x01'),
       {},
       "",
       uf2_at(bytes_of_text(PROSE + '\x01'), 0x2000)},
      {"text with a byte above 127",
       bytes_of_text(PROSE + "\xc3\xa9"),
       {},
       "",
       uf2_at(bytes_of_text(PROSE + "\xc3\xa9"), 0x2000)},
      {"a firmware image", firmware, {}, "", uf2_at(firmware, 0x2000)},
      {"uf2kit's own C array", c_source, {}, c_note, uf2_at(c_source, 0x2000)},
      {"a C array by hand", by_hand, {}, c_note, uf2_at(by_hand, 0x2000)},
      {"C source made a C array", c_source, {"-C"}, c_note, carray_of(c_source)},
      {"text made a C array, as asked", prose, {"-C"}, "", carray_of(prose)},
      {"ELF for x86", elf_for(3, 32, data), {}, elf_note("x86"), uf2_at(data, 0x08000000)},
      {"ELF for x86-64", elf_for(62, 64, data), {}, elf_note("x86-64"), uf2_at(data, 0x08000000)},
      {"ELF for AArch64",
       elf_for(183, 64, data),
       {},
       elf_note("AArch64"),
       uf2_at(data, 0x08000000)},
      {"ELF for ARM", elf_for(40, 32, data), {}, "", uf2_at(data, 0x08000000)},
      {"ELF for RISC-V", elf_for(243, 64, data), {}, "", uf2_at(data, 0x08000000)},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same `input` file, which is why every expected note begins with
    // that name.
    test::write_bytes(file("input"), c.input);
    std::vector<std::string> args{"-c", "-o", "out", "input"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    // The whole of standard error is compared, so a case with an empty note also fails on any
    // other message.
    EXPECT_EQ(result.err, c.note.empty() ? "" : "Note: input" + c.note) << c.what;
    // The one option these cases pass is `-C`, so a non-empty list means the summary must say "h".
    const std::string kind = c.options.empty() ? "uf2" : "h";
    // 0x7F is the first byte of an ELF file, whose start address comes from its segment; the other
    // inputs get 0x2000. The address is printed without leading zeros, so 0x08000000 reads
    // 0x8000000.
    const std::string start = c.input[0] == 0x7F ? "0x8000000" : "0x2000";
    EXPECT_EQ(result.out, "Converting to " + kind + ", output size: " +
                              std::to_string(c.output.size()) + ", start address: " + start +
                              "\nWrote " + std::to_string(c.output.size()) + " bytes to out.\n")
        << c.what;
    EXPECT_EQ(test::read_bytes(file("out")), c.output) << c.what;
  }
}

// Standard input is named as such; --info notes the same inputs; an input
// the conversion refuses gets its refusal alone.
TEST_F(PlainMistakes, NotesNameStandardInputComeWithInfoAndNotWithARefusal) {
  // The `-` argument makes the binary read PROSE from its standard input; the note must then say
  // "standard input" instead of repeating the dash.
  const RunResult piped =
      test::run_uf2kit_through_pipes({"-c", "-o", "out.uf2", "-"}, PROSE, dir.path());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err,
            "Note: standard input looks like text, not a binary image; it is converted byte for "
            "byte.\n");

  test::write_text(file("notes.txt"), PROSE);
  RunResult result = run({"-i", "notes.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("file: notes.txt\nformat: binary image\n")) << result.out;
  EXPECT_EQ(
      result.err,
      "Note: notes.txt looks like text, not a binary image; it is converted byte for byte.\n");

  // The first record is well formed, its bytes adding up to 0x100, but the second has a space
  // among its digits. The file is also printable text of more than 64 bytes, so the text note
  // would be tempting here.
  test::write_text(file("broken.hex"), ":0400100001020304E2\n:04001400 05060708C8\n" + PROSE);
  // An x86-64 machine would draw the ELF note, but the segment has no bytes to convert, so the
  // refusal must come without it.
  test::write_bytes(file("empty.elf"), elf_for(62, 64, {}));
  for (const char* input : {"broken.hex", "empty.elf"}) {
    for (const char* mode : {"-c", "-i"}) {
      result = run({mode, input});
      EXPECT_EQ(result.status, 1) << input << " " << mode;
      EXPECT_EQ(result.err.find("Note:"), std::string::npos) << input << " " << mode << result.err;
    }
  }
  // `out.uf2` comes from the piped run. The refused conversions were given no `-o`, so this also
  // checks that they left no file under a default name.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"broken.hex", "empty.elf", "notes.txt", "out.uf2"}));
}

// Every option a mode leaves unused is named by its long name, once; the
// run's standard output and files are those of the same run without it.
TEST_F(PlainMistakes, NoOptionIsDroppedWithoutANote) {
  test::write_bytes(file("fw.bin"), test::random_bytes(300, 1));
  // Begins after the verb because `--list` gathers the unused options into one note: "has" follows
  // a single name and "have" several.
  const std::string list = " no effect with --list: it only lists the drives\n";
  struct Case {
    std::vector<std::string> given;  // the run with the options
    std::vector<std::string> plain;  // the same run without them
    std::string notes;
  };
  // With `--convert` and `--info` each unused option gets its own line, while `--list` joins the
  // names in one. The order is fixed and not that of the command line: `-l -i -c fw.bin -o out` is
  // reported as INPUT, --output, --convert and --info. When `-i` and `-c` are both given, the note
  // names `--info`.
  const Case cases[] = {
      {{"-c", "fw.bin", "-o", "out", "-s", "RPI-*"},
       {"-c", "fw.bin", "-o", "out"},
       "Note: --select has no effect with --convert: nothing is flashed\n"},
      {{"-c", "fw.bin", "-o", "out", "-w", "5"},
       {"-c", "fw.bin", "-o", "out"},
       "Note: --wait has no effect with --convert: nothing is flashed\n"},
      {{"-c", "fw.bin", "-o", "out", "-d", "/nonexistent"},
       {"-c", "fw.bin", "-o", "out"},
       "Note: --device has no effect with --convert: nothing is flashed\n"},
      {{"-c", "-d", ".", "-s", "x", "-w", "1", "-t", "/dev/ttyACM9", "fw.bin", "-o", "out"},
       {"-c", "fw.bin", "-o", "out"},
       "Note: --device has no effect with --convert: nothing is flashed\n"
       "Note: --select has no effect with --convert: nothing is flashed\n"
       "Note: --wait has no effect with --convert: nothing is flashed\n"
       "Note: --touch has no effect with --convert: nothing is flashed\n"},
      {{"-i", "fw.bin", "-d", ".", "-s", "x", "-w", "1", "-t", "/dev/ttyACM9"},
       {"-i", "fw.bin"},
       "Note: --device has no effect with --info: nothing is flashed\n"
       "Note: --select has no effect with --info: nothing is flashed\n"
       "Note: --wait has no effect with --info: nothing is flashed\n"
       "Note: --touch has no effect with --info: nothing is flashed\n"},
      {{"-i", "-c", "fw.bin", "-s", "x"},
       {"-i", "-c", "fw.bin"},
       "Note: --select has no effect with --info: nothing is flashed\n"},
      {{"--list", "fw.bin"}, {"--list"}, "Note: INPUT has" + list},
      {{"--list", "-o", "out"}, {"--list"}, "Note: --output has" + list},
      {{"--list", "-c"}, {"--list"}, "Note: --convert has" + list},
      {{"--list", "-C"}, {"--list"}, "Note: --carray has" + list},
      {{"--list", "-f", "samd51"}, {"--list"}, "Note: --family has" + list},
      {{"--list", "-b", "0"}, {"--list"}, "Note: --base has" + list},
      {{"--list", "-n", "fw"}, {"--list"}, "Note: --name has" + list},
      {{"--list", "-i"}, {"--list"}, "Note: --info has" + list},
      {{"-l", "-i", "-c", "fw.bin", "-o", "out"},
       {"-l"},
       "Note: INPUT, --output, --convert and --info have" + list},
      {{"-l", "-b", "0", "-f", "1", "-C", "-n", "x", "fw.bin"},
       {"-l"},
       "Note: INPUT, --base, --family, --carray and --name have" + list},
      // What --list and the flashing run use draws no note.
      {{"--list", "-s", "x", "--json"}, {"--list", "-s", "x", "--json"}, ""},
      {{"-c", "-f", "samd51", "-b", "0", "fw.bin", "-o", "out"},
       {"-c", "-f", "samd51", "-b", "0", "fw.bin", "-o", "out"},
       ""},
  };
  for (const Case& c : cases) {
    const RunResult plain = run(c.plain);
    // A missing file reads as empty bytes, so modes that write nothing can go through the same
    // comparison.
    const Bytes plain_out =
        std::filesystem::exists(file("out")) ? test::read_bytes(file("out")) : Bytes{};
    // Without this, the second run could write nothing and still match the file left by the first.
    std::filesystem::remove(file("out"));
    const RunResult given = run(c.given);
    // The status is compared with the plain run, not with a fixed number, because the result of
    // `--list` can depend on the drives of the machine running the test. Every `given` has at
    // least two arguments, so index 1 is valid as a label.
    EXPECT_EQ(given.status, plain.status) << c.given[1];
    EXPECT_EQ(given.out, plain.out) << c.given[1];
    // The notes come first, ahead of whatever the plain run itself prints to standard error.
    EXPECT_EQ(given.err, c.notes + plain.err) << c.given[1];
    const Bytes given_out =
        std::filesystem::exists(file("out")) ? test::read_bytes(file("out")) : Bytes{};
    EXPECT_EQ(given_out, plain_out) << c.given[1];
    // Clears the way for the next case, whose plain run may write nothing and would otherwise be
    // credited with this file.
    std::filesystem::remove(file("out"));
  }
}

// -d names what is wrong with the path: missing, a file, or a directory
// without the information file; nothing is written, the listing included.
TEST_F(PlainMistakes, ADevicePathThatIsNoDriveSaysWhatItIs) {
  test::write_bytes(file("fw.bin"), test::random_bytes(300, 1));
  std::filesystem::create_directory(file("empty"));
  // `fw.bin/sub` goes through a regular file; it must be reported as not existing, like `missing`,
  // and not as some other file system error.
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "Not a bootloader drive: missing does not exist\n"},
      {"fw.bin", "Not a bootloader drive: fw.bin is not a directory\n"},
      {"fw.bin/sub", "Not a bootloader drive: fw.bin/sub does not exist\n"},
      {"empty", "Not a bootloader drive: empty (no INFO_UF2.TXT there)\n"},
  };
  for (const auto& [device, message] : cases) {
    RunResult result = run({"fw.bin", "-d", device});
    EXPECT_EQ(result.status, 1) << device;
    // The conversion summary is printed before the drive is checked, so it appears although the
    // run fails. 300 bytes need two blocks of 256 payload bytes, and 2 * 512 = 1024.
    EXPECT_EQ(result.out, "Converting to uf2, output size: 1024, start address: 0x2000\n");
    EXPECT_EQ(result.err, message);
    // The listing must refuse the path with the same message, but it converts nothing, so its
    // standard output stays empty.
    result = run({"--list", "-d", device});
    EXPECT_EQ(result.status, 1) << device;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message);
  }
  // What the test itself created is all that remains: `missing` was not made as a directory, and
  // no converted file was left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty", "fw.bin"}));
}

}  // namespace
}  // namespace uf2kit
