// The small part of JSON that --info and --list print: strings and numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uf2kit {

// `text` as a JSON string, quotes included. Valid UTF-8 passes unchanged;
// quotes, backslashes and control characters are escaped; each byte that is
// not part of valid UTF-8 becomes the escape \udcXX (XX its value), the form
// that decoders with "surrogateescape" error handling turn back into the
// byte, so that any path reads back exactly.
std::string json_string(std::string_view text);

// A number, or null for none.
template <typename Integer>
std::string json_number(const std::optional<Integer>& value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace uf2kit
