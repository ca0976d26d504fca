/*
 * Checks how a list of arguments becomes an `Options` value or a usage error, by calling the
 * parser directly instead of running the binary. Arguments that should be accepted mostly go
 * through `parsed_options`, which reports an unexpected `Failure` as a test failure. Arguments
 * that should be refused go through `usage_error`, which checks the form of the error and returns
 * just the message after the usage line. The help text is compared with a list of pieces in order
 * and with the `families` table. The tests share no state and can run in any order.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "cli/failure.h"
#include "tests/support/usage.h"
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

// A `Failure` is recorded but does not end the test: the caller goes on with default `Options`.
// Where a test expects defaults anyway, the recorded failure is the only sign that parsing went
// wrong.
Options parsed_options(std::vector<std::string> args) {
  try {
    return parse_options(args);
  } catch (const Failure& failure) {
    ADD_FAILURE() << failure.what();
  }
  return Options{};
}

// The message of the usage error that `args` make, after checking that it
// comes as a usage error does: on standard error, status 2, after the usage line.
std::string usage_error(std::vector<std::string> args) {
  try {
    // The result is dropped, as only the exception matters here.
    parse_options(args);
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.status(), 2);
    EXPECT_EQ(failure.stream(), Failure::Stream::error);
    const std::string prefix = usage_line() + "uf2kit: error: ";
    const std::string message = failure.what();
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    // `substr` throws when its start lies beyond the end of the string. The minimum keeps a
    // message shorter than the prefix from doing that, so the failed prefix check above is what
    // gets reported.
    return message.substr(std::min(prefix.size(), message.size()));
  }
  // Arguments that were accepted by mistake end up here; the text equals no expected message, so
  // the caller's comparison fails and shows it.
  return "(no usage error)";
}

// For the fields that hold a value, false means absent, not empty: `-o ""` counts as given, as
// `EmptyValuesArePresent` shows.
TEST(Options, DefaultsWhenNothingIsGiven) {
  const Options options = parsed_options({});
  EXPECT_FALSE(options.help);
  EXPECT_FALSE(options.input);
  EXPECT_FALSE(options.base);
  EXPECT_FALSE(options.output);
  EXPECT_FALSE(options.device_path);
  EXPECT_FALSE(options.family);
  EXPECT_FALSE(options.list || options.convert || options.carray);
}

TEST(Options, ValueFormsPeopleType) {
  // In `-cb0x10` the letter `c` is a flag, so reading goes on with `b`, which takes a value and
  // gets the rest, `0x10`. `--ba` adds an abbreviated name, and `in -b 0x10` an input ahead of the
  // option.
  const std::vector<std::vector<std::string>> spellings{
      {"--base=0x10", "in"}, {"--base", "0x10", "in"}, {"-b0x10", "in"},      {"-b", "0x10", "in"},
      {"in", "-b", "0x10"},  {"--ba", "0x10", "in"},   {"-cb", "0x10", "in"}, {"-cb0x10", "in"},
  };
  for (const auto& args : spellings) {
    const Options options = parsed_options(args);
    EXPECT_EQ(options.base, "0x10") << args[0];
    EXPECT_EQ(options.input, "in") << args[0];
  }
}

// An argument that begins with a dash but reads as a number is a value, or the input when no
// option is waiting for one. Compare `-b -c` in `UsageErrors`, where the second argument is an
// option and `-b` is left without a value.
TEST(Options, NegativeNumbersAreValuesNotOptions) {
  EXPECT_EQ(parsed_options({"-b", "-5"}).base, "-5");
  EXPECT_EQ(parsed_options({"--base", "-0x10"}).base, "-0x10");
  EXPECT_EQ(parsed_options({"-f", "-1"}).family, "-1");
  EXPECT_EQ(parsed_options({"-7"}).input, "-7");
}

TEST(Options, FlagsGroupAndPrefixesResolve) {
  const Options grouped = parsed_options({"-lcC"});
  EXPECT_TRUE(grouped.list && grouped.convert && grouped.carray);
  EXPECT_TRUE(parsed_options({"--conv"}).convert);
  EXPECT_TRUE(parsed_options({"--ca"}).carray);
  EXPECT_TRUE(parsed_options({"--l"}).list);
  EXPECT_EQ(parsed_options({"--dev", "/media/x"}).device_path, "/media/x");
  // An abbreviated name can carry its value after `=` as well.
  EXPECT_EQ(parsed_options({"--fam=samd51"}).family, "samd51");
}

// An empty argument is kept, not skipped. That lets later code tell an empty file name from one
// that was not given.
TEST(Options, EmptyValuesArePresent) {
  EXPECT_EQ(parsed_options({"-o", ""}).output, "");
  EXPECT_EQ(parsed_options({"--output="}).output, "");
  EXPECT_EQ(parsed_options({""}).input, "");
}

// Without the `--`, `-b` would be an option lacking its value, and so a usage error.
TEST(Options, DoubleDashEndsOptions) {
  const Options options = parsed_options({"-c", "--", "-b"});
  EXPECT_TRUE(options.convert);
  EXPECT_EQ(options.input, "-b");
  EXPECT_FALSE(options.base);
}

TEST(Options, EveryInputInOrder) {
  // The first input goes to `input` and the others to `more_inputs`, in the order typed, whether
  // options stand between them or not. The first `-c` is the flag; the second comes after `--` and
  // is therefore an input. The address in `b@0x10` is still attached at this stage.
  const Options options = parsed_options({"a", "-c", "b@0x10", "--", "-c"});
  EXPECT_EQ(options.input, "a");
  EXPECT_EQ(options.more_inputs, (std::vector<std::string>{"b@0x10", "-c"}));
  EXPECT_EQ(parsed_options({"-O", "ihex", "--gap-fill", "255", "x"}).as, "ihex");
  // The fill byte is already a number after parsing, unlike the base address, which stays text as
  // typed.
  EXPECT_EQ(parsed_options({"--gap=0xff", "x"}).gap_fill, 0xFF);
}

// Repeating an option that takes a value is no error; the earlier value is simply replaced.
TEST(Options, LastValueWins) { EXPECT_EQ(parsed_options({"-b", "1", "-b", "2"}).base, "2"); }

TEST(Options, UsageErrors) {
  // Both candidates are named, so the user can see which longer spelling to choose.
  EXPECT_EQ(usage_error({"--c"}), "ambiguous option: --c could match --convert, --carray");
  EXPECT_EQ(usage_error({"--bogus"}), "unrecognized arguments: --bogus");
  EXPECT_EQ(usage_error({"-x"}), "unrecognized arguments: -x");
  EXPECT_EQ(usage_error({"-b"}), "argument -b/--base: expected one argument");
  EXPECT_EQ(usage_error({"--output"}), "argument -o/--output: expected one argument");
  EXPECT_EQ(usage_error({"-b", "-c"}), "argument -b/--base: expected one argument");
  // `--` does not turn `-` into a file name: the one after it still means standard input and
  // counts as the second.
  EXPECT_EQ(usage_error({"-", "a", "--", "-"}),
            "argument INPUT: - (standard input) may be given only once");
  EXPECT_EQ(usage_error({"-O", "elf"}),
            "argument -O/--as: invalid choice: 'elf' (choose from uf2, bin, hex, srec, c, binary, "
            "ihex)");
  // 0x100 is 256, one more than a byte can hold.
  EXPECT_EQ(usage_error({"--gap-fill", "0x100"}),
            "argument --gap-fill: expected a byte, 0 to 0xff: '0x100'");
  EXPECT_EQ(usage_error({"--list=yes"}), "argument -l/--list: ignored explicit argument 'yes'");
  // `x` is no option letter, so the rest of the group is reported as a value that the flag `-l`
  // cannot take. In `-lcC` the same position holds known flags and is accepted.
  EXPECT_EQ(usage_error({"-lx"}), "argument -l/--list: ignored explicit argument 'x'");
}

TEST(Options, HelpWinsWhereverItStands) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"},
                                                                {"--help"},
                                                                {"--he"},
                                                                {"-ch"},
                                                                {"in", "-h"},
                                                                {"-h", "--bogus"},
                                                                {"a", "b", "-h"}})
    EXPECT_TRUE(parsed_options(args).help) << args.back();
  // Position does matter for an unknown option: one that stands before `-h` is reported, while one
  // after it, as in `-h --bogus` above, is not.
  EXPECT_EQ(usage_error({"--bogus", "-h"}), "unrecognized arguments: --bogus");
}

TEST(Options, HelpListsEveryOptionInOrderWithItsText) {
  // Ties the usage text that tests of the binary compare with to the line the program really
  // prints.
  EXPECT_EQ(usage_line(), test::USAGE);
  const std::string help = help_text();
  const char* in_order[] = {
      "Convert to UF2 or flash directly.",
      "INPUT",
      "input file: Intel HEX, S-record, ELF, UF2, or else a binary image (BIN); - reads "
      "standard input",
      "-h, --help",
      "-b BASE, --base BASE",
      "set base address of application for BIN format (default: 0x2000)",
      "-o FILE, --output FILE",
      "write output to named file; - writes to standard output (default: with -c, flash.uf2, "
      "flash.bin or flash.h as the output is; when flashing, none)",
      "-d DEVICE_PATH, --device DEVICE_PATH",
      "select a device path to flash (default: every bootloader drive found)",
      "-l, --list",
      "list connected devices",
      "-c, --convert",
      "do not flash, just convert",
      "-f FAMILY, --family FAMILY",
      "specify familyID - number or name: SAMD21, SAMD51, NRF52, STM32F1, STM32F4, ATMEGA32, in "
      "any letter case (default: 0x0, no family)",
      "-C, --carray",
      "convert binary file to a C array, not UF2",
      "-w SECONDS, --wait SECONDS",
      "when no drive is found, look again until one is, for at most SECONDS (default: look once)",
      "-s PATTERN, --select PATTERN",
      "only drives whose board ID matches PATTERN (* and ? as in the shell) (default: every "
      "drive)",
      "-t PORT, --touch PORT",
      "first reset a running board through its serial port PORT (opened at 1200 baud), then "
      "wait for its drive (10 s unless -w says) (default: no reset)",
      "-V, --version",
      "show the version and exit",
      "-i, --info",
      "describe INPUT",
      "--json",
      "with --info or --list: print one JSON document",
      "-n NAME, --name NAME",
      "identifier of the C array (default: bindata)",
      "-e SECONDS, --expect-restart SECONDS",
      "after flashing, wait up to SECONDS for each board to restart; fail for those that do "
      "not (default: do not wait)",
      "--unchecked",
      "write drives whose CURRENT.UF2 shows they would ignore the image",
      "--progress WHEN",
      "show the write's progress on standard error: auto (on a terminal), always or never "
      "(default: auto)",
  };
  // Each search starts where the previous piece was found, so a piece that occurs only earlier in
  // the text counts as missing. A piece must also appear unbroken: wrapping the help text inside
  // one would fail the test.
  std::size_t at = 0;
  for (const char* piece : in_order) {
    const std::size_t found = help.find(piece, at);
    // Ends the test at the first missing piece, as a search starting from `npos` would make the
    // later ones fail as well.
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // Every family the table holds, by name.
  for (const Family& family : families)
    EXPECT_NE(help.find(" " + std::string(family.name) + ","), std::string::npos) << family.name;
}

// A long option a letter or two off a known one, or off its beginning, gets
// the one it was probably meant as; a word far from all of them gets none.
TEST(Options, TyposGetASuggestion) {
  struct Case {
    std::string typed;
    std::string error;
  };
  // Only the part before `=` is compared with the known names, but the message repeats the whole
  // argument, as for `--fmaily=nrf52`. `--expcet` is close to the beginning `--expect`, not to the
  // full name. `--verbose` shares `ver` with `--version`, but the four letters after it all
  // differ, which is too far for a suggestion.
  const Case cases[] = {
      {"--famliy", "unrecognized arguments: --famliy (did you mean --family?)"},
      {"--fmaily=nrf52", "unrecognized arguments: --fmaily=nrf52 (did you mean --family?)"},
      {"--outptu", "unrecognized arguments: --outptu (did you mean --output?)"},
      {"--ouput", "unrecognized arguments: --ouput (did you mean --output?)"},
      {"--devcie", "unrecognized arguments: --devcie (did you mean --device?)"},
      {"--jsno", "unrecognized arguments: --jsno (did you mean --json?)"},
      {"--lsit", "unrecognized arguments: --lsit (did you mean --list?)"},
      {"--expect-restrat",
       "unrecognized arguments: --expect-restrat (did you mean --expect-restart?)"},
      {"--expcet", "unrecognized arguments: --expcet (did you mean --expect-restart?)"},
      {"--verison", "unrecognized arguments: --verison (did you mean --version?)"},
      {"--nope", "unrecognized arguments: --nope"},
      {"--verbose", "unrecognized arguments: --verbose"},
      {"--bogus", "unrecognized arguments: --bogus"},
      {"--x", "unrecognized arguments: --x"},
  };
  // `fw.bin` follows as an ordinary input and must not show up among the unrecognized arguments.
  for (const Case& c : cases) EXPECT_EQ(usage_error({c.typed, "fw.bin"}), c.error) << c.typed;
}

TEST(Options, ProgressTakesThreeWordsAndTheNewOptionsKeepEveryAbbreviation) {
  EXPECT_EQ(parse_options(std::vector<std::string>{}).progress, ProgressWhen::automatic);
  EXPECT_EQ(parse_options(std::vector<std::string>{"--progress", "never"}).progress,
            ProgressWhen::never);
  EXPECT_EQ(parse_options(std::vector<std::string>{"--pro=always"}).progress, ProgressWhen::always);
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--u"}).unchecked);
  EXPECT_EQ(usage_error({"--progress", "yes"}),
            "argument --progress: expected auto, always or never: 'yes'");
  // Every long option that a one-letter prefix named before still does.
  const std::vector<std::vector<std::string>> one_letter{
      {"--h"},      {"--b", "1"},   {"--o", "x"}, {"--d", "x"}, {"--l"},
      {"--f", "1"}, {"--w", "1"},   {"--s", "x"}, {"--t", "x"}, {"--v"},
      {"--i"},      {"--j", "--i"}, {"--n", "x"}, {"--e", "1"}};
  // If a new option began with one of these letters, its abbreviation would become ambiguous and
  // throw. `--c` is not in the list because it is ambiguous already, and `--j` comes with `--i`
  // because `--json` is refused without `--info` or `--list`. Only acceptance is checked here, not
  // which option was chosen.
  for (const std::vector<std::string>& args : one_letter)
    EXPECT_NO_THROW(parse_options(args)) << args[0];
}

}  // namespace
}  // namespace uf2kit
