// The board identifier read from an information file's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drives/drives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string id = uf2kit::board_id_in(text);
  constexpr std::string_view FIELD = "Board-ID: ";
  const std::size_t at = text.find(FIELD);
  // Empty without the field; otherwise exactly the text after the first
  // field up to the line's end.
  if (at == std::string_view::npos) {
    if (!id.empty()) std::abort();
    return 0;
  }
  const std::string_view rest = text.substr(at + FIELD.size());
  if (id.find_first_of("\r\n") != std::string::npos) std::abort();
  if (!rest.starts_with(id)) std::abort();
  if (id.size() < rest.size() && rest[id.size()] != '\r' && rest[id.size()] != '\n') std::abort();
  return 0;
}
