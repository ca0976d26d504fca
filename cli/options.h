// The command line: its options, help text and usage errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uf2kit {

// The options as given; an absent value means the default.
struct Options {
  bool help = false;
  bool version = false;
  std::optional<std::string> input;
  std::vector<std::string> more_inputs;  // the INPUTs after the first, in order
  std::optional<std::string> base;       // absent: DEFAULT_APPSTARTADDR
  std::optional<std::string> output;     // present and empty differs from absent
  std::optional<std::string> device_path;
  bool list = false;
  bool convert = false;
  std::optional<std::string> family;  // absent: no family
  bool carray = false;
  std::optional<std::int64_t> wait;   // seconds, at least 1; absent: look once
  std::optional<std::string> select;  // board identifier pattern; absent: every drive
  std::optional<std::string> touch;   // serial port of a running board to reset first
  bool info = false;                  // describe the input instead of converting it
  bool json = false;                  // --info and --list print JSON
  std::optional<std::string> name;    // of the C array; absent: DEFAULT_CARRAY_NAME
  // Seconds to wait for each flashed board to restart, at least 1; absent: no wait.
  std::optional<std::int64_t> expect_restart;
  std::optional<std::string> as;         // -O: the output format's name, as typed
  std::optional<std::uint8_t> gap_fill;  // absent: 0
};

// The name standing for standard input as INPUT and for standard output as
// the --output FILE.
inline constexpr std::string_view STANDARD_STREAM = "-";

// Parses the arguments after the program name. Stops at -h/--help with
// `help` set, and at -V/--version with `version` set. Throws Failure (status
// 2, on standard error, after the usage line) when the command line breaks
// the rules.
Options parse_options(std::span<const std::string> args);

std::string usage_line();
std::string help_text();

}  // namespace uf2kit
