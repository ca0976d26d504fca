// The command line: its options, help text and usage errors.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace uf2kit {

struct Options {
  std::optional<std::string> input;
  std::string base = "0x2000";
  std::optional<std::string> output;  // present and empty differs from absent
  std::optional<std::string> device_path;
  bool list = false;
  bool convert = false;
  std::string family = "0x0";
  bool carray = false;
};

// -h or --help was given: print help_text() and end with status 0.
struct HelpRequested {};

// The command line breaks the rules: print usage_line() and the message on
// standard error and end with status 2.
struct UsageError {
  std::string message;
};

using ParseResult = std::variant<Options, HelpRequested, UsageError>;

// Parses the arguments after the program name.
ParseResult parse_options(std::span<const std::string> args);

std::string usage_line();
std::string help_text();

}  // namespace uf2kit
