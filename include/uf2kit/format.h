// Recognising an input's format by its content.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>

namespace uf2kit {

enum class Format {
  uf2,     // UF2 blocks
  hex,     // Intel HEX text
  binary,  // a raw image: anything else
};

// The format of `input`, tested in this order: UF2 (the two start magics),
// Intel HEX (is_hex), else a raw binary image.
Format detect_format(ByteView input);

// "UF2", "Intel HEX" or "binary image".
std::string_view format_name(Format format);

}  // namespace uf2kit
