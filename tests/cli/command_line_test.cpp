// The built binary run as a user runs it, in a fresh directory each time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include "tests/support/usage.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

using test::USAGE;

using CommandLine = test::BinaryTest;

// The help text begins with the same usage text that a usage error prints, but goes to standard
// output with status 0. Beyond that one phrase is searched for, so this test does not pin the rest
// of the help.
TEST_F(CommandLine, HelpGoesToStandardOutput) {
  const RunResult result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with(USAGE));
  EXPECT_NE(result.out.find("Convert to UF2 or flash directly."), std::string::npos);
  EXPECT_EQ(result.err, "");
}

// Mistakes in the arguments themselves end with status 2. The tests below show status 1 for a bad
// value given to -b or -f, and for input and output that fail.
TEST_F(CommandLine, UsageErrorsEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A long option may be shortened while one option fits: --c begins both --convert and --carray
  // and is refused, while --conv is accepted in a later test. A lone "-" is an input name, so
  // giving it twice is an error of its own.
  const Case cases[] = {
      {{"--c", "x"}, "ambiguous option: --c could match --convert, --carray"},
      {{"--nope"}, "unrecognized arguments: --nope"},
      {{"x", "-b"}, "argument -b/--base: expected one argument"},
      {{"x", "-", "-"}, "argument INPUT: - (standard input) may be given only once"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 2) << c.error;
    EXPECT_EQ(result.out, "");
    // The whole of standard error is compared, so anything printed besides the usage text and the
    // error line fails the test.
    EXPECT_EQ(result.err, USAGE + "uf2kit: error: " + c.error + "\n");
  }
}

TEST_F(CommandLine, ConvertWritesTheDefaultFile) {
  const Bytes image = test::random_bytes(1000, 1);
  test::write_bytes(file("fw.bin"), image);
  const RunResult result = run({"-c", "fw.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  // A block is 512 bytes and carries 256 bytes of data, so 1000 bytes need 4 blocks, 4 * 512 =
  // 2048. 0x2000 is the base when -b is absent.
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 2048, start address: 0x2000\n"
            "Wrote 2048 bytes to flash.uf2.\n");
  EXPECT_EQ(test::read_bytes(file("flash.uf2")), convert_to_uf2(image, Uf2Settings{}));
}

TEST_F(CommandLine, BaseAndFamilyReachTheBlocks) {
  const Bytes image = test::random_bytes(300, 1);
  test::write_bytes(file("fw.bin"), image);
  // The base has spaces around it and an underscore between its digits; both are accepted, and the
  // summary shows the value as 0x10000. The 300 bytes fill one block and part of a second, hence
  // 1024.
  const RunResult result =
      run({"fw.bin", "--conv", "-b", " 0x1_0000 ", "-f", "samd51", "-o", "out.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 1024, start address: 0x10000\n"
            "Wrote 1024 bytes to out.uf2.\n");
  EXPECT_EQ(test::read_bytes(file("out.uf2")),
            convert_to_uf2(image, Uf2Settings{0x10000, 0x55114460}));
  // With -o given, the default flash.uf2 is not written as well.
  EXPECT_EQ(entries(), (std::vector<std::string>{"fw.bin", "out.uf2"}));
}

TEST_F(CommandLine, FamilyByNameInAnyCaseOrByNumberIsTheSame) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // The decimal spelling is the same number as the hexadecimal one, 0x16573617 = 374814231. Each
  // spelling also names its output file, and ATMEGA32 has to come first because the other outputs
  // are compared with that file.
  for (const char* family : {"ATMEGA32", "atmega32", "0x16573617", "374814231"}) {
    ASSERT_EQ(run({"-c", "fw.bin", "-f", family, "-o", family}).status, 0);
    EXPECT_EQ(test::read_bytes(file(family)), test::read_bytes(file("ATMEGA32"))) << family;
  }
}

TEST_F(CommandLine, UnknownFamilyListsTheNames) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // Only the first element spells out its type: the list's element type is deduced from it, and
  // the plain braces after it then convert. The value 010 is refused for its leading zero, and
  // --list checks the family although it converts nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "fw.bin", "-f", "rp2040"}, {"--list", "-f", "010"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "Family ID needs to be a number or one of: SAMD21, SAMD51, NRF52, STM32F1, STM32F4, "
              "ATMEGA32\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

TEST_F(CommandLine, InvalidBaseStopsBeforeAnythingElse) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // The base comes last in each argument list because the expected message is built from
  // args.back(). The values have a stray letter after the digits, a leading zero, and more digits
  // than 64 bits can hold.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "fw.bin", "-b", "0x2000h"},
        {"--list", "-b", "010"},
        {"-c", "fw.bin", "-b", "99999999999999999999"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1) << args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Invalid base address \"" + args.back() + "\""), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

TEST_F(CommandLine, AddressesOutside32BitsFailWithNothingWritten) {
  test::write_bytes(file("fw.bin"), test::random_bytes(512, 1));
  // Two blocks are needed for 512 bytes. From 0xFFFFFF80 the first address still fits, but the
  // second is 0xFFFFFF80 + 0x100 = 0x100000080. The family 0x1_0000_0000 is one more than the
  // largest 32-bit value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "fw.bin", "-b", "-5"},
                                               {"-c", "fw.bin", "-b", "0xFFFFFF80"},
                                               {"-c", "fw.bin", "-f", "0x1_0000_0000"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1) << args.back();
    // The failure comes before the summary line, unlike a failed write, which follows it.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("does not fit in 32 bits"), std::string::npos) << result.err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

// The 32-bit limit applies to addresses put into blocks. An empty input makes no block, so a base
// of -5, refused above for a real image, is merely printed as -0x5.
TEST_F(CommandLine, EmptyInputEncodesNothingSoANegativeBaseIsReported) {
  test::write_bytes(file("empty.bin"), {});
  RunResult result = run({"-c", "empty.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      result.out,
      "Converting to uf2, output size: 0, start address: 0x2000\nWrote 0 bytes to flash.uf2.\n");
  // The empty result is still a file of its own, not a skipped write.
  EXPECT_TRUE(fs::exists(file("flash.uf2")));
  result = run({"-c", "empty.bin", "-b", "-5", "-o", "neg.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Converting to uf2, output size: 0, start address: -0x5\n"));
}

TEST_F(CommandLine, NeedInputFile) {
  // No argument, an empty name and -c alone all count as no input. The message goes to standard
  // output, with status 1 and not the 2 of a usage error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}, {"-c"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Need input file\n");
  }
}

TEST_F(CommandLine, ListDoesNotReadTheInput) {
  const RunResult result = run({"--list", "missing.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(CommandLine, UnreadableInputNamesTheFile) {
  fs::create_directory(file("adir"));
  // Neither a name that does not exist nor a directory can be read as an image; both must fail
  // before a summary is printed.
  for (const char* input : {"missing.bin", "adir"}) {
    const RunResult result = run({"-c", input});
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(input), std::string::npos) << result.err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"adir"});
}

TEST_F(CommandLine, NowhereToWriteEndsWithNoDriveToDeploy) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  // An empty -o counts as no output file, with or without -c. The conversion has succeeded by
  // then, so the summary comes before the failure.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fw.bin"}, {"fw.bin", "-c", "-o", ""}, {"fw.bin", "-o", ""}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "Converting to uf2, output size: 512, start address: 0x2000\nNo drive to deploy.\n");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

// A named output file is enough for success: no drive is found here, yet the status is 0, unlike
// in the test above.
TEST_F(CommandLine, OutputWithoutConvertAndNoDriveIsFine) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  const RunResult result = run({"fw.bin", "-o", "named.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 512, start address: 0x2000\nWrote 512 bytes to "
            "named.uf2.\n");
}

TEST_F(CommandLine, OutputReplacesAnOldFileWholeAndFollowsLinks) {
  test::write_bytes(file("fw.bin"), test::random_bytes(700, 1));
  test::write_text(file("target.uf2"), "old contents");
  // The mode is set explicitly so that the umask cannot decide what the later check sees.
  chmod(file("target.uf2").c_str(), 0640);
  fs::create_symlink("target.uf2", file("link.uf2"));
  const RunResult result = run({"-c", "fw.bin", "-o", "link.uf2"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Renaming a new file onto the link's own name would turn the link into a regular file; the new
  // contents have to land in its target instead.
  EXPECT_TRUE(fs::is_symlink(file("link.uf2")));
  EXPECT_EQ(test::read_bytes(file("target.uf2")),
            convert_to_uf2(test::random_bytes(700, 1), Uf2Settings{}));
  // This is mode 0640 again: a replaced file keeps the permissions of the one before it.
  EXPECT_EQ(fs::status(file("target.uf2")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), (std::vector<std::string>{"fw.bin", "link.uf2", "target.uf2"}));
}

TEST_F(CommandLine, OutputThatIsADeviceIsWrittenInPlace) {
  test::write_bytes(file("fw.bin"), test::random_bytes(3, 1));
  const RunResult result = run({"-c", "fw.bin", "-o", "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.err;
  // A device must be opened and written, not replaced by a renamed file, or /dev/null would become
  // a regular file when the test runs as root.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(CommandLine, FailedWritesLeaveTheOldFileAndNoLeftovers) {
  test::write_bytes(file("fw.bin"), test::random_bytes(10, 1));
  fs::create_directory(file("outdir"));
  fs::create_directory(file("locked"));
  test::write_text(file("locked/keep.uf2"), "keep me");
  // keep.uf2 itself stays writable; it is the directory that takes no new names. The write is
  // expected to fail even so, which leaves the old contents whole.
  chmod(file("locked").c_str(), 0555);
  // For root, access() reports the directory as writable whatever its mode, and the write would
  // succeed, so that case is left out.
  const bool root_ignores_permissions = access(file("locked").c_str(), W_OK) == 0;
  std::vector<std::string> outputs{"outdir", "missing/dir/out.uf2"};
  if (!root_ignores_permissions) outputs.push_back("locked/keep.uf2");
  for (const std::string& output : outputs) {
    const RunResult result = run({"-c", "fw.bin", "-o", output});
    EXPECT_EQ(result.status, 1) << output;
    EXPECT_NE(result.err.find(output), std::string::npos) << result.err;
    // The summary precedes the write and so appears even when the write fails; the "Wrote" line
    // does not.
    EXPECT_EQ(result.out, "Converting to uf2, output size: 512, start address: 0x2000\n");
  }
  EXPECT_EQ(test::read_bytes(file("locked/keep.uf2")), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"fw.bin", "locked", "outdir"}));
  // A temporary file made inside the directory that was named as output would show up here.
  EXPECT_TRUE(fs::is_empty(file("outdir")));
}

}  // namespace
}  // namespace uf2kit
