// Binary image -> C source text defining the byte array `bindata`.
#pragma once

#include <string>
#include <string_view>

#include "formats/bytes.h"

namespace uf2kit {

inline constexpr std::string_view CARRAY_HEADER =
    "const unsigned char bindata[] __attribute__((aligned(16))) = {";

// The header, then lines of 16 entries "0x%02x, " each (the last line holds
// the rest), then "\n};\n". Pure ASCII with bare line feeds.
std::string convert_to_carray(ByteView file_content);

}  // namespace uf2kit
