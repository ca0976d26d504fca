// -V, -n, --json, notes for options that do nothing, and option values, run
// through the built binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/binary_test.h"
#include "tests/support/elf_files.h"
#include "tests/support/images.h"
#include "tests/support/usage.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/version.h>

namespace uf2kit {
namespace {

using test::RunResult;

using test::USAGE;

using OptionRuns = test::BinaryTest;

// Neither `missing.bin` nor `--nope` is complained about: showing the version comes before opening
// the input, and before arguments that stand after `-V` are judged. In `-cV` the conversion flag
// ahead of it in the same group starts no conversion either, so the directory stays empty.
TEST_F(OptionRuns, VersionEndsTheRunWhereverItStands) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-V"},
                                             {"--version"},
                                             {"--vers"},
                                             {"-cV", "missing.bin"},
                                             {"missing.bin", "-V", "--nope"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out, "uf2kit " + std::string(VERSION) + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Every abbreviation that named an option before still names it, and the new
// options have their own.
TEST_F(OptionRuns, AbbreviationsStayUnique) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // `--conv` is spelled longer than the others because `--c` alone would fit both `--convert` and
  // `--carray`. The 10 input bytes fit in a single UF2 block, hence 512 bytes of output.
  RunResult result = run({"--b", "0x0", "--o", "out.uf2", "--f", "samd51", "--conv", "fw.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      result.out,
      "Converting to uf2, output size: 512, start address: 0x0\nWrote 512 bytes to out.uf2.\n");
  result = run({"--d", ".", "--l"});
  EXPECT_EQ(result.status, 1);  // the directory holds no INFO_UF2.TXT: -d and -l were understood
  EXPECT_EQ(result.err, "Not a bootloader drive: . (no INFO_UF2.TXT there)\n");
  // The description names `fw.bin`, so `fw` was taken as the value of `--n` and not as an input.
  result = run({"--i", "--j", "--n", "fw", "fw.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("{\"file\": \"fw.bin\"")) << result.out;
  EXPECT_EQ(run({"--v"}).out, "uf2kit " + std::string(VERSION) + "\n");
}

// The array's name, checked by the C compiler: the program compiles only
// when the header declares that name, and it dumps the bytes back.
TEST_F(OptionRuns, NameIsTheCArrayIdentifier) {
  const Bytes image = test::random_bytes(100, 1);
  test::write_bytes(file("fw.bin"), image);
  const RunResult result = run({"-c", "-C", "--name", "blink_image_v2", "-o", "fw.h", "fw.bin"});
  // Stops the test here on failure, since the steps below need `fw.h` to exist.
  ASSERT_EQ(result.status, 0) << result.err;
  // The header's size is read back from disk instead of being written here, so both numbers in the
  // messages must agree with the file the run left behind.
  EXPECT_EQ(
      result.out,
      "Converting to h, output size: " + std::to_string(test::read_bytes(file("fw.h")).size()) +
          ", start address: 0x2000\nWrote " +
          std::to_string(test::read_bytes(file("fw.h")).size()) + " bytes to fw.h.\n");
  // The program returns 3 when it cannot open or completely write `dumped.bin`, and 1 when closing
  // fails. `sizeof blink_image_v2` is taken from the array itself, so padding or missing elements
  // would change the length of the dump.
  test::write_text(file("dump.c"),
                   "#include <stdio.h>\n"
                   "#include \"fw.h\"\n"
                   "int main(void) {\n"
                   "  FILE* out = fopen(\"dumped.bin\", \"wb\");\n"
                   "  if (!out || fwrite(blink_image_v2, 1, sizeof blink_image_v2, out) != "
                   "sizeof blink_image_v2) return 3;\n"
                   "  return fclose(out) != 0;\n"
                   "}\n");
  // The result is 0 only when the `cd`, the compilation and the dump all succeed. `-Werror` makes
  // a mere warning about the generated header fail the test too. A C compiler must be callable as
  // `cc`.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                         "' && cc -std=c11 -Wall -Wextra -Werror -o dump dump.c && ./dump")
                            .c_str()),
            0);
  EXPECT_EQ(test::read_bytes(file("dumped.bin")), image);
}

// The input `x` is never created, so these errors have to come from the arguments alone, before an
// input is opened. They end with status 2, while a value refused later, such as a bad base
// address, ends with status 1.
TEST_F(OptionRuns, UsageErrorsOfTheOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // `int` has the letters of an identifier but is a C keyword, so it cannot name an array.
  // `--name=` gives an empty value, which is refused as a name, whereas a bare `-n` has no value
  // at all and gets a different message. `--json=yes` fails although `-i` is there, because a flag
  // takes no value.
  const Case cases[] = {
      {{"-C", "-n", "1st", "x"}, "argument -n/--name: not a C identifier: '1st'"},
      {{"-C", "-n", "fw image", "x"}, "argument -n/--name: not a C identifier: 'fw image'"},
      {{"-C", "--name=int", "x"}, "argument -n/--name: not a C identifier: 'int'"},
      {{"-C", "--name=", "x"}, "argument -n/--name: not a C identifier: ''"},
      {{"-C", "-nfw-1", "x"}, "argument -n/--name: not a C identifier: 'fw-1'"},
      {{"-n"}, "argument -n/--name: expected one argument"},
      {{"--json", "x"}, "argument --json: only with -i/--info or -l/--list"},
      {{"--json=yes", "-i", "x"}, "argument --json: ignored explicit argument 'yes'"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 2) << c.error;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, USAGE + "uf2kit: error: " + c.error + "\n");
  }
}

// A value with a space is a value, however it begins; an argument that
// attaches a value to an option keeps doing so.
TEST_F(OptionRuns, ValuesWithSpaces) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // Status 1 and the base address message show that `- 5` got through option parsing as the value
  // of `-b` and was refused only when read as a number.
  RunResult result = run({"-b", "- 5", "fw.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Invalid base address \"- 5\": not an integer\n");

  // The same file name is given as a separate argument, after `=`, and directly behind the option
  // letter. Each run replaces the file of the one before, so a single output remains at the end.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-c", "-o", "-my file.uf2", "fw.bin"},
                                             {"-c", "--output=-my file.uf2", "fw.bin"},
                                             {"-c", "-o-my file.uf2", "fw.bin"}}) {
    result = run(args);
    // Index 2 is valid for all the lists: the shortest has three arguments.
    EXPECT_EQ(result.status, 0) << args[2] << result.err;
    EXPECT_EQ(result.out,
              "Converting to uf2, output size: 512, start address: 0x2000\n"
              "Wrote 512 bytes to -my file.uf2.\n");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"-my file.uf2", "fw.bin"}));
}

TEST_F(OptionRuns, DecimalWithALeadingZeroSaysSo) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // Blanks, a sign and an underscore do not hide the leading zero: ` -0_7 ` gets the same hint as
  // `010`. The message repeats the value as typed, blanks included.
  for (const std::string base : {"010", " -0_7 ", "0010"}) {
    const RunResult result = run({"-c", "-b", base, "fw.bin"});
    EXPECT_EQ(result.status, 1) << base;
    EXPECT_EQ(result.err, "Invalid base address \"" + base +
                              "\": a decimal number other than 0 may not begin with 0; write 0o "
                              "for octal, 0x for hexadecimal\n");
  }
  // These values are malformed in another way, so the hint about octal would mislead: `g` is no
  // hexadecimal digit, `01a` is not decimal, and `0_` ends in an underscore.
  for (const std::string base : {"0x1g", "01a", "0_"}) {
    const RunResult result = run({"-c", "-b", base, "fw.bin"});
    EXPECT_EQ(result.err, "Invalid base address \"" + base + "\": not an integer\n") << base;
  }
  // With `-c` and no `-o` a successful run would have left a default output file here.
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

// Each note goes to standard error, and the run does exactly what it does
// without the option.
TEST_F(OptionRuns, NotesForOptionsWithoutEffect) {
  test::write_bytes(file("fw.bin"), test::random_bytes(300, 1));
  test::write_bytes(file("fw.uf2"), convert_to_uf2(test::random_bytes(300, 1), {}));
  // The first record holds four bytes, 01 to 04, at address 0x0010. Its checksum is E2 because the
  // record's other bytes add up to 0x1E, and 0x1E + 0xE2 = 0x100. The second record marks the end
  // of the file.
  test::write_text(file("fw.hex"), ":0400100001020304E2\n:00000001FF\n");
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string notes;
  };
  // The notes have an order of their own: `-b -f -C` is answered with base, carray, family. With
  // `-C -n` on HEX input only `--carray` is noted, as `--name` does have its `--carray`. In the
  // last case both options apply to a binary image, so no note is expected.
  const Case cases[] = {
      {{"-b", "0x4000"},
       "fw.hex",
       "Note: --base has no effect on Intel HEX input: the file gives the addresses\n"},
      {{"-b", "0", "-f", "nrf52", "-C"},
       "fw.uf2",
       "Note: --base has no effect on UF2 input: the file gives the addresses\n"
       "Note: --carray has no effect on UF2 input: only a binary image becomes a C array\n"
       "Note: --family has no effect on UF2 input: it is unpacked to a binary image\n"},
      {{"-C", "-n", "fw"},
       "fw.hex",
       "Note: --carray has no effect on Intel HEX input: only a binary image becomes a C array\n"},
      {{"-n", "fw"}, "fw.bin", "Note: --name has no effect without --carray\n"},
      {{"-b", "0x4000", "-f", "nrf52"}, "fw.bin", ""},
  };
  for (const Case& c : cases) {
    const RunResult plain = run({"-c", c.input, "-o", "plain"});
    std::vector<std::string> args{"-c", c.input, "-o", "noted"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult noted = run(args);
    EXPECT_EQ(noted.status, 0) << noted.err;
    EXPECT_EQ(noted.err, c.notes);
    // Options that do take effect change the output, so there is nothing to compare with the plain
    // run.
    if (c.notes.empty()) continue;
    // The text is cut at `Wrote` because that line names the output file, which is `plain` in one
    // run and `noted` in the other.
    EXPECT_EQ(noted.out.substr(0, noted.out.find("Wrote")),
              plain.out.substr(0, plain.out.find("Wrote")));
    EXPECT_EQ(test::read_bytes(file("noted")), test::read_bytes(file("plain"))) << c.input;
  }
}

// --info writes and flashes nothing: each option that would shape an output
// or choose a drive is named, and the description is the one without them.
TEST_F(OptionRuns, InfoNotesEveryOptionItLeavesUnused) {
  test::write_bytes(file("fw.bin"), test::random_bytes(300, 1));
  test::write_bytes(file("fw.uf2"), convert_to_uf2(test::random_bytes(300, 1), {}));
  test::write_bytes(file("fw.elf"), test::elf_of({{96, 0x1000, 16}}, 128));
  test::write_text(file("fw.hex"), ":0400100001020304E2\n:00000001FF\n");
  test::write_text(file("cut.hex"), ":0400100001020304E2\n");
  // Builds one expected line; for example, `--wait` with `flashed` gives "Note: --wait has no
  // effect with --info: nothing is flashed".
  const auto note = [](const std::string& option, const char* why) {
    return "Note: " + option + " has no effect with --info: nothing is " + why + "\n";
  };
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string notes;
  };
  // The order is again not that of the command line: `-C -f` is answered with family first, then
  // carray. The port and the drive directory named here do not exist, and the runs must still
  // succeed, so neither may be opened. `cut.hex` comes without options: its note is about the file
  // itself and has to appear in a plain description too.
  const Case cases[] = {
      {{"-o", "x.bin"}, "fw.elf", note("--output", "written")},
      {{"-c"}, "fw.bin", note("--convert", "written")},
      {{"-C", "-n", "foo"}, "fw.bin", note("--carray", "written") + note("--name", "written")},
      {{"-C", "-f", "nrf52"}, "fw.uf2", note("--family", "written") + note("--carray", "written")},
      {{"-b", "0x4000"},
       "fw.hex",
       "Note: --base has no effect on Intel HEX input: the file gives the addresses\n"},
      {{"-d", "board", "-s", "B*", "-w", "2", "-t", "/dev/no-such-port", "-e", "3"},
       "fw.bin",
       note("--device", "flashed") + note("--select", "flashed") + note("--wait", "flashed") +
           note("--touch", "flashed") + note("--expect-restart", "flashed")},
      {{},
       "cut.hex",
       "Note: cut.hex has no end-of-file record (:00000001FF); it may have been cut short.\n"},
  };
  for (const Case& c : cases) {
    const RunResult plain = run({"-i", c.input});
    std::vector<std::string> args{"-i", c.input};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult noted = run(args);
    EXPECT_EQ(noted.status, 0) << noted.err;
    EXPECT_EQ(noted.err, c.notes) << c.input;
    EXPECT_EQ(noted.out, plain.out) << c.input;
  }
  // Only the five inputs remain: `-o x.bin` and `-c` created no file.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"cut.hex", "fw.bin", "fw.elf", "fw.hex", "fw.uf2"}));
}

}  // namespace
}  // namespace uf2kit
