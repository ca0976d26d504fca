// The option parser, the integer syntax and the family lookup on arbitrary
// arguments. Nothing is read, written or discovered: the flow stops where a
// run would turn to files and drives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/integer_syntax.h"
#include "cli/options.h"
#include <uf2kit/uf2.h>

using namespace uf2kit;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Arguments separated by NUL bytes.
std::vector<std::string> arguments_in(std::string_view text) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void check_value(const std::string& text) {
  const auto parsed = parse_integer(text);
  if (!parsed) return;
  // A number that fits reads back the same from its hexadecimal form.
  if (!parsed->out_of_range) {
    const auto again = parse_integer(format_hex(parsed->value));
    check(again && !again->out_of_range && again->value == parsed->value);
  }
}

void check_family(const std::string& text) {
  const auto id = family_by_name(text);
  if (!id) return;
  bool known = false;
  for (const Family& family : families)
    known |= family.id == *id && family.name.size() == text.size();
  check(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = arguments_in(text);
  try {
    const Options options = parse_options(args);
    if (options.base) check_value(*options.base);
    if (options.family) {
      check_value(*options.family);
      check_family(*options.family);
    }
  } catch (const Failure& usage) {
    // A usage error: the usage line and the message on standard error, status 2.
    check(usage.status() == 2 && usage.stream() == Failure::Stream::error);
    const std::string prefix = usage_line() + "uf2kit: error: ";
    const std::string_view message = usage.what();
    check(message.starts_with(prefix) && message.size() > prefix.size());
  }
  for (const std::string& arg : args) {
    check_value(arg);
    check_family(arg);
  }
  // The plain decimal form of any 64-bit value reads back exactly.
  if (size >= 8) {
    std::int64_t value = 0;
    for (int i = 0; i < 8; ++i)
      value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 8 | data[i]);
    const auto parsed = parse_integer(std::to_string(value));
    check(parsed && !parsed->out_of_range && parsed->value == value);
  }
  return 0;
}
