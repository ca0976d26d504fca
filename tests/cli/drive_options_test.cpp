// The options that choose drives: --wait takes whole seconds, at least 1, in
// the integer syntax of --base; --select takes any text; --touch any port
// name but the empty one; and every abbreviation of the older options means
// what it meant before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/options.h"

namespace uf2kit {
namespace {

// Runs command lines through parse_options and checks either the fields of the Options it returns
// or the status, stream and message of the Failure it throws. The arguments go in without a
// program name, and each call parses its own vector, so no case depends on another. The tables mix
// separate, attached, "=", bundled and abbreviated forms, as each finds the option's value in its
// own way.
TEST(DriveOptions, WaitTakesWholeSecondsInTheIntegerSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t seconds;
  };
  // 0x10 is 16, 1_0 is 10, and 0b11 is 3 with the spaces around it ignored. In -lw the value
  // belongs to the last letter. The largest case is 2^63 - 1, the top of std::int64_t.
  const Case cases[] = {
      {{"-w", "5"}, 5},
      {{"-w5"}, 5},
      {{"--wait", "0x10"}, 16},
      {{"--wait=1_0"}, 10},
      {{"--w", " 0b11 "}, 3},
      {{"-lw", "1"}, 1},
      {{"-w", "9223372036854775807"}, 9223372036854775807},
  };
  for (const Case& c : cases) {
    const Options options = parse_options(c.args);
    // Reading an empty optional is undefined, so a missing value must end the test here.
    ASSERT_TRUE(options.wait.has_value()) << c.args[0];
    EXPECT_EQ(*options.wait, c.seconds) << c.args[0];
  }
  EXPECT_FALSE(parse_options(std::vector<std::string>{"fw.bin"}).wait.has_value());
}

TEST(DriveOptions, WaitBelowOneOrNoWholeNumberIsAUsageError) {
  // "1e3" is whole but not in integer syntax, and "010" is refused for its leading zero, not read
  // as 8 or 10. "-3" must be taken as the option's value for the message to quote it.
  for (const std::string value : {"0", "-0", "-3", "1.5", "1e3", "010", "", "x", "0x"}) {
    try {
      parse_options(std::vector<std::string>{"--wait", value});
      ADD_FAILURE() << "accepted --wait '" << value << "'";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.status(), 2) << value;
      EXPECT_EQ(failure.stream(), Failure::Stream::error) << value;
      EXPECT_NE(std::string(failure.what())
                    .find("argument -w/--wait: expected a whole number of seconds, at least 1: '" +
                          value + "'"),
                std::string::npos)
          << failure.what();
    }
  }
}

TEST(DriveOptions, SelectTakesAnyPatternAsGiven) {
  for (const std::string pattern : {"RPI-RP2", "SAMD51*", "?", "", "a b*"}) {
    EXPECT_EQ(parse_options(std::vector<std::string>{"--select=" + pattern}).select, pattern);
    // Here the empty pattern is an argument of its own and must still count as the value, or
    // fw.bin would be taken for it.
    EXPECT_EQ(parse_options(std::vector<std::string>{"-s", pattern, "fw.bin"}).select, pattern)
        << pattern;
  }
  // A pattern that looks like an option is given with "=".
  EXPECT_EQ(parse_options(std::vector<std::string>{"--select=-x"}).select, "-x");
}

TEST(DriveOptions, TouchTakesAPortAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string port;
  };
  const Case cases[] = {
      {{"-t", "/dev/ttyACM0"}, "/dev/ttyACM0"},
      {{"-t/dev/cu.usbmodem1101"}, "/dev/cu.usbmodem1101"},
      {{"--touch", "COM3"}, "COM3"},
      {{"--touch=\\\\.\\COM10"}, "\\\\.\\COM10"},
      {{"--t", "COM10"}, "COM10"},
      {{"-ct", "/dev/ttyUSB0", "fw.bin"}, "/dev/ttyUSB0"},
      {{"-t", "/dev/serial/by-id/usb-Board 1"}, "/dev/serial/by-id/usb-Board 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_options(c.args).touch, c.port) << c.args[0];
  EXPECT_FALSE(parse_options(std::vector<std::string>{"fw.bin"}).touch.has_value());
}

TEST(DriveOptions, TouchNeedsAPortName) {
  // The first two give an empty name, the last two none at all; the message is compared only up to
  // "expected " so that one check serves both.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-t", ""}, {"--touch="}, {"-t"}, {"fw.bin", "--touch"}}) {
    try {
      parse_options(args);
      ADD_FAILURE() << "accepted " << args.back();
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.status(), 2);
      EXPECT_EQ(failure.stream(), Failure::Stream::error);
      EXPECT_NE(std::string(failure.what()).find("argument -t/--touch: expected "),
                std::string::npos)
          << failure.what();
    }
  }
}

TEST(DriveOptions, OlderAbbreviationsKeepTheirMeaning) {
  EXPECT_EQ(parse_options(std::vector<std::string>{"--b", "0x0"}).base, "0x0");
  EXPECT_EQ(parse_options(std::vector<std::string>{"--d", "E:"}).device_path, "E:");
  EXPECT_EQ(parse_options(std::vector<std::string>{"--o", "x.uf2"}).output, "x.uf2");
  EXPECT_EQ(parse_options(std::vector<std::string>{"--f", "SAMD21"}).family, "SAMD21");
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--l"}).list);
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--h"}).help);
  // Two letters, since a bare --c would fit both this option and the next.
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--co"}).convert);
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--ca"}).carray);
  EXPECT_EQ(parse_options(std::vector<std::string>{"--s", "X"}).select, "X");
  EXPECT_EQ(parse_options(std::vector<std::string>{"--wai", "2"}).wait, 2);
}

}  // namespace
}  // namespace uf2kit
