#include "cli/options.h"

#include <algorithm>
#include <array>
#include <vector>

#include "cli/failure.h"
#include "cli/integer_syntax.h"
#include "cli/suggestion.h"
#include "drives/native_path.h"
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

constexpr std::string_view PROGRAM = "uf2kit";
constexpr std::string_view DESCRIPTION = "Convert to UF2 or flash directly.";

enum class Key {
  help,
  base,
  output,
  device_path,
  list,
  convert,
  family,
  carray,
  wait,
  select,
  touch,
  version,
  info,
  json,
  name,
  expect_restart,
  as,
  gap_fill,
  unchecked,
  progress
};

struct OptionDeclaration {
  Key key;
  char short_name;  // NO_SHORT_NAME for a long option alone
  std::string_view long_name;
  std::string_view metavar;  // empty for a flag
  std::string_view help;
};

constexpr char NO_SHORT_NAME = '\0';

// Declaration order: the usage line and the help list them in this order.
// The options after --carray begin with letters no other long option begins
// with, so every abbreviation that worked before they came still works.
constexpr std::array<OptionDeclaration, 20> declared_options{{
    {Key::help, 'h', "help", "", "show this help message and exit"},
    {Key::base, 'b', "base", "BASE", "set base address of application for BIN format"},
    {Key::output, 'o', "output", "FILE", "write output to named file; - writes to standard output"},
    {Key::device_path, 'd', "device", "DEVICE_PATH", "select a device path to flash"},
    {Key::list, 'l', "list", "", "list connected devices"},
    {Key::convert, 'c', "convert", "", "do not flash, just convert"},
    {Key::family, 'f', "family", "FAMILY", "specify familyID - number or name"},
    {Key::carray, 'C', "carray", "", "convert binary file to a C array, not UF2"},
    {Key::wait, 'w', "wait", "SECONDS",
     "when no drive is found, look again until one is, for at most SECONDS"},
    {Key::select, 's', "select", "PATTERN",
     "only drives whose board ID matches PATTERN (* and ? as in the shell)"},
    {Key::touch, 't', "touch", "PORT",
     "first reset a running board through its serial port PORT (opened at 1200 baud), then "
     "wait for its drive (10 s unless -w says)"},
    {Key::version, 'V', "version", "", "show the version and exit"},
    {Key::info, 'i', "info", "",
     "describe INPUT (format, addresses, blocks or records) and write nothing"},
    {Key::json, NO_SHORT_NAME, "json", "", "with --info or --list: print one JSON document"},
    {Key::name, 'n', "name", "NAME", "identifier of the C array"},
    {Key::expect_restart, 'e', "expect-restart", "SECONDS",
     "after flashing, wait up to SECONDS for each board to restart; fail for those that do not"},
    {Key::as, 'O', "as", "FORMAT",
     "write the output file as FORMAT: uf2, bin, hex, srec or c (also binary, ihex); boards "
     "always get UF2"},
    {Key::gap_fill, NO_SHORT_NAME, "gap-fill", "BYTE",
     "fill the bytes of an output that no input gives (gaps of bin and c, unused bytes of UF2 "
     "pages) with BYTE, 0 to 0xff"},
    {Key::unchecked, NO_SHORT_NAME, "unchecked", "",
     "write drives whose CURRENT.UF2 shows they would ignore the image"},
    {Key::progress, NO_SHORT_NAME, "progress", "WHEN",
     "show the write's progress on standard error: auto (on a terminal), always or never"},
}};

constexpr std::string_view INPUT_METAVAR = "INPUT";
constexpr std::string_view INPUT_HELP =
    "input file: Intel HEX, S-record, ELF, UF2, or else a binary image (BIN); - reads standard "
    "input; several are gathered into one image, a binary image at FILE@ADDRESS or at BASE";

bool takes_value(const OptionDeclaration& option) { return !option.metavar.empty(); }

bool has_short_name(const OptionDeclaration& option) { return option.short_name != NO_SHORT_NAME; }

// "-b/--base", or "--json" for a long option alone.
std::string option_names(const OptionDeclaration& option) {
  const std::string long_name = "--" + std::string(option.long_name);
  if (!has_short_name(option)) return long_name;
  return "-" + std::string(1, option.short_name) + "/" + long_name;
}

// A value such as -5 or -0x10 reads as a negative number, never as an option:
// no option is named by a digit.
bool looks_like_negative_number(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

const OptionDeclaration* find_short(char name) {
  if (name == NO_SHORT_NAME) return nullptr;
  for (const OptionDeclaration& option : declared_options)
    if (option.short_name == name) return &option;
  return nullptr;
}

bool contains_space(std::string_view arg) { return arg.find(' ') != std::string_view::npos; }

// "--output=my file.uf2" and "-omy file.uf2": an option with its value
// attached, the space belonging to the value.
bool attaches_value_with_space(std::string_view arg) {
  if (arg.starts_with("--")) {
    const std::size_t equals = arg.find('=');
    return equals != std::string_view::npos && equals < arg.find(' ');
  }
  return find_short(arg[1]) != nullptr;
}

// An argument that begins with '-' names options, unless it reads as a
// negative number or holds a space: "- 5" is a value (a wrong one for
// --base), not an unknown option.
bool looks_like_option(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || looks_like_negative_number(arg)) return false;
  return !contains_space(arg) || attaches_value_with_space(arg);
}

// An exact long name, or the one long name that begins with `prefix`.
struct LongLookup {
  const OptionDeclaration* option = nullptr;
  std::vector<const OptionDeclaration*> candidates;
};

LongLookup find_long(std::string_view prefix) {
  LongLookup lookup;
  for (const OptionDeclaration& option : declared_options) {
    if (option.long_name == prefix) return {&option, {}};
    if (option.long_name.starts_with(prefix)) lookup.candidates.push_back(&option);
  }
  if (lookup.candidates.size() == 1) lookup.option = lookup.candidates.front();
  return lookup;
}

// " (did you mean --family?)" for a long option name a letter or two from a
// known one, or nothing.
std::string suggestion_for(std::string_view typed) {
  std::array<std::string_view, declared_options.size()> names;
  std::transform(declared_options.begin(), declared_options.end(), names.begin(),
                 [](const OptionDeclaration& option) { return option.long_name; });
  const std::optional<std::string_view> meant = closest_name(typed, names);
  return meant ? " (did you mean --" + std::string(*meant) + "?)" : "";
}

// The command line breaks the rules: the usage line and the message on
// standard error, status 2.
Failure usage_error(const std::string& message) {
  return Failure(usage_line() + std::string(PROGRAM) + ": error: " + message,
                 Failure::Stream::error, 2);
}

// The keywords of C (C23 included), which name no array, each between spaces.
constexpr std::string_view C_KEYWORDS =
    " alignas alignof auto bool break case char const constexpr continue default do double"
    " else enum extern false float for goto if inline int long nullptr register restrict"
    " return short signed sizeof static static_assert struct switch thread_local true"
    " typedef typeof typeof_unqual union unsigned void volatile while _Alignas _Alignof"
    " _Atomic _BitInt _Bool _Complex _Decimal128 _Decimal32 _Decimal64 _Generic _Imaginary"
    " _Noreturn _Static_assert _Thread_local ";

bool is_identifier_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// A letter or underscore, then letters, digits and underscores, and no keyword.
bool is_c_identifier(std::string_view name) {
  if (name.empty() || !is_identifier_start(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), is_identifier_char)) return false;
  return C_KEYWORDS.find(" " + std::string(name) + " ") == std::string_view::npos;
}

// Rules checked once the whole command line is read: the array's name, and
// --json only where there is something to print as JSON.
void check_combinations(const Options& options) {
  if (options.name && !is_c_identifier(*options.name))
    throw usage_error("argument -n/--name: not a C identifier: '" + *options.name + "'");
  if (options.json && !options.info && !options.list)
    throw usage_error("argument --json: only with -i/--info or -l/--list");
  if (options.touch && options.touch->empty())
    throw usage_error("argument -t/--touch: expected a serial port, such as /dev/ttyACM0 or COM3");
  const auto standard_input = [](const std::string& input) {
    return input == STANDARD_STREAM || input.starts_with(std::string(STANDARD_STREAM) + "@");
  };
  std::size_t standard_inputs = options.input && standard_input(*options.input) ? 1 : 0;
  for (const std::string& input : options.more_inputs)
    standard_inputs += standard_input(input) ? 1 : 0;
  if (standard_inputs > 1)
    throw usage_error("argument INPUT: - (standard input) may be given only once");
}

// The --wait and --expect-restart values: a whole number of seconds, at
// least 1, in the integer syntax of --base.
std::int64_t seconds_of(char option, const std::string& value) {
  const std::optional<ParsedInteger> parsed = parse_integer(value);
  if (!parsed || parsed->out_of_range || parsed->value < 1)
    throw usage_error("argument " + option_names(*find_short(option)) +
                      ": expected a whole number of seconds, at least 1: '" + value + "'");
  return parsed->value;
}

// The -O value: one of the output formats' names.
std::string output_format_of(const std::string& value) {
  if (!output_kind_named(value))
    throw usage_error("argument -O/--as: invalid choice: '" + value + "' (choose from " +
                      output_kind_names() + ", binary, ihex)");
  return value;
}

// The --gap-fill value: a byte, in the integer syntax of --base.
std::uint8_t byte_of(const std::string& value) {
  const std::optional<ParsedInteger> parsed = parse_integer(value);
  if (!parsed || parsed->out_of_range || parsed->value < 0 || parsed->value > 0xFF)
    throw usage_error("argument --gap-fill: expected a byte, 0 to 0xff: '" + value + "'");
  return static_cast<std::uint8_t>(parsed->value);
}

// The --progress value.
ProgressWhen progress_of(const std::string& value) {
  if (value == "auto") return ProgressWhen::automatic;
  if (value == "always") return ProgressWhen::always;
  if (value == "never") return ProgressWhen::never;
  throw usage_error("argument --progress: expected auto, always or never: '" + value + "'");
}

void store(Options& options, Key key, std::string value) {
  switch (key) {
    case Key::base: options.base = std::move(value); break;
    case Key::output: options.output = std::move(value); break;
    // Taken in one form, so that no line names it with a doubled separator.
    case Key::device_path: options.device_path = without_trailing_separators(value); break;
    case Key::family: options.family = std::move(value); break;
    case Key::list: options.list = true; break;
    case Key::convert: options.convert = true; break;
    case Key::carray: options.carray = true; break;
    case Key::wait: options.wait = seconds_of('w', value); break;
    case Key::expect_restart: options.expect_restart = seconds_of('e', value); break;
    case Key::select: options.select = std::move(value); break;
    case Key::touch: options.touch = std::move(value); break;
    case Key::info: options.info = true; break;
    case Key::json: options.json = true; break;
    case Key::name: options.name = std::move(value); break;
    case Key::as: options.as = output_format_of(value); break;
    case Key::gap_fill: options.gap_fill = byte_of(value); break;
    case Key::unchecked: options.unchecked = true; break;
    case Key::progress: options.progress = progress_of(value); break;
    case Key::help: break;
    case Key::version: break;
  }
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  Options run() {
    bool options_ended = false;
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_++];
      if (!options_ended && arg == "--") {
        options_ended = true;
      } else if (!options_ended && arg.starts_with("--")) {
        if (long_option(arg)) return options_;
      } else if (!options_ended && looks_like_option(arg)) {
        if (short_group(arg)) return options_;
      } else if (!options_.input) {
        options_.input = arg;
      } else {
        options_.more_inputs.push_back(arg);
      }
    }
    check_combinations(options_);
    return options_;
  }

 private:
  // Takes the value of an option from the next argument, unless that is
  // missing or is itself an option. An argument with a space is a value.
  std::optional<std::string> next_value() {
    if (next_ >= args_.size() || args_[next_] == "--") return std::nullopt;
    const std::string& arg = args_[next_];
    if (looks_like_option(arg) && !contains_space(arg)) return std::nullopt;
    return args_[next_++];
  }

  // Each returns true when parsing stops here: help was asked for.
  bool long_option(const std::string& arg) {
    const std::size_t equals = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(
        2, equals == std::string::npos ? std::string::npos : equals - 2);
    const LongLookup lookup = find_long(name);
    if (lookup.option == nullptr) {
      if (lookup.candidates.size() > 1) {
        std::string message = "ambiguous option: --" + std::string(name) + " could match";
        for (std::size_t i = 0; i < lookup.candidates.size(); ++i)
          message += (i == 0 ? " --" : ", --") + std::string(lookup.candidates[i]->long_name);
        throw usage_error(message);
      }
      throw usage_error("unrecognized arguments: " + arg + suggestion_for(name));
    }
    const OptionDeclaration& option = *lookup.option;
    if (ends_parsing(option.key)) return stop_at(option.key);
    if (!takes_value(option)) {
      if (equals != std::string::npos)
        throw usage_error("argument " + option_names(option) + ": ignored explicit argument '" +
                          arg.substr(equals + 1) + "'");
      store(options_, option.key, {});
      return false;
    }
    std::optional<std::string> value =
        equals != std::string::npos ? std::optional(arg.substr(equals + 1)) : next_value();
    if (!value) throw usage_error("argument " + option_names(option) + ": expected one argument");
    store(options_, option.key, std::move(*value));
    return false;
  }

  // -lc, -b0x0, -b 0x0, -cb 0x0: flags may be grouped, and the first option
  // that takes a value takes the rest of the group or the next argument.
  bool short_group(const std::string& arg) {
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const OptionDeclaration* option = find_short(arg[i]);
      if (option == nullptr) {
        if (i == 1) throw usage_error("unrecognized arguments: " + arg);
        throw usage_error("argument " + option_names(*find_short(arg[i - 1])) +
                          ": ignored explicit argument '" + arg.substr(i) + "'");
      }
      if (ends_parsing(option->key)) return stop_at(option->key);
      if (!takes_value(*option)) {
        store(options_, option->key, {});
        continue;
      }
      std::optional<std::string> value =
          i + 1 < arg.size() ? std::optional(arg.substr(i + 1)) : next_value();
      if (!value)
        throw usage_error("argument " + option_names(*option) + ": expected one argument");
      store(options_, option->key, std::move(*value));
      return false;
    }
    return false;
  }

  static bool ends_parsing(Key key) { return key == Key::help || key == Key::version; }

  // -h and -V end parsing where they stand: nothing after them is looked at.
  bool stop_at(Key key) {
    options_.help = key == Key::help;
    options_.version = key == Key::version;
    return true;
  }

  std::span<const std::string> args_;
  std::size_t next_ = 0;
  Options options_;
};

// "SAMD21, SAMD51, ...": the names --family takes, from the family table.
std::string family_names() {
  std::string names;
  for (const Family& family : families)
    names += (names.empty() ? "" : ", ") + std::string(family.name);
  return names;
}

// What a help entry adds to its text: the default, from the value the run
// uses, and for --family the names it takes. A flag is off unless given.
std::string default_of(Key key) {
  switch (key) {
    case Key::base: return " (default: " + format_hex(DEFAULT_APPSTARTADDR) + ")";
    case Key::output:
      return " (default: with -c, flash.uf2, flash.bin or flash.h as the output is; when "
             "flashing, none)";
    case Key::device_path: return " (default: every bootloader drive found)";
    case Key::family:
      return ": " + family_names() + ", in any letter case (default: 0x0, no family)";
    case Key::wait: return " (default: look once)";
    case Key::select: return " (default: every drive)";
    case Key::touch: return " (default: no reset)";
    case Key::name: return " (default: " + std::string(DEFAULT_CARRAY_NAME) + ")";
    case Key::expect_restart: return " (default: do not wait)";
    case Key::as: return " (default: uf2, bin for a UF2 input, c with -C)";
    case Key::gap_fill: return " (default: 0x00)";
    case Key::progress: return " (default: auto)";
    default: return "";
  }
}

std::string usage_item(const OptionDeclaration& option) {
  std::string item = has_short_name(option) ? "[-" + std::string(1, option.short_name)
                                            : "[--" + std::string(option.long_name);
  if (takes_value(option)) item += " " + std::string(option.metavar);
  return item + "]";
}

std::string help_names(const OptionDeclaration& option) {
  const std::string value = takes_value(option) ? " " + std::string(option.metavar) : "";
  const std::string long_form = "--" + std::string(option.long_name) + value;
  if (!has_short_name(option)) return long_form;
  return "-" + std::string(1, option.short_name) + value + ", " + long_form;
}

void append_help_entry(std::string& text, const std::string& names, std::string_view help) {
  constexpr std::size_t HELP_COLUMN = 24;
  text += "  " + names;
  if (names.size() + 2 < HELP_COLUMN - 1)
    text += std::string(HELP_COLUMN - 2 - names.size(), ' ');
  else
    text += "\n" + std::string(HELP_COLUMN, ' ');
  text += std::string(help) + "\n";
}

}  // namespace

Options parse_options(std::span<const std::string> args) { return Parser(args).run(); }

std::string usage_line() {
  std::string line = "usage: " + std::string(PROGRAM);
  for (const OptionDeclaration& option : declared_options) line += " " + usage_item(option);
  return line + " [" + std::string(INPUT_METAVAR) + " ...]\n";
}

std::string help_text() {
  std::string text = usage_line() + "\n" + std::string(DESCRIPTION) + "\n\npositional arguments:\n";
  append_help_entry(text, std::string(INPUT_METAVAR), INPUT_HELP);
  text += "\noptions:\n";
  for (const OptionDeclaration& option : declared_options)
    append_help_entry(text, help_names(option), std::string(option.help) + default_of(option.key));
  return text;
}

}  // namespace uf2kit
