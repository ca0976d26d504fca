#include <uf2kit/format.h>

#include <uf2kit/hex_to_uf2.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

Format detect_format(ByteView input) {
  if (is_uf2(input)) return Format::uf2;
  if (is_hex(input)) return Format::hex;
  return Format::binary;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::uf2: return "UF2";
    case Format::hex: return "Intel HEX";
    case Format::binary: return "binary image";
  }
  return "binary image";
}

}  // namespace uf2kit
