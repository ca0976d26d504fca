// Binary image -> C source text defining a byte array, `bindata` unless named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>

namespace uf2kit {

inline constexpr std::string_view DEFAULT_CARRAY_NAME = "bindata";

// The first line: "const unsigned char NAME[] __attribute__((aligned(16))) = {".
std::string carray_header(std::string_view name = DEFAULT_CARRAY_NAME);

// The length of the C text for an image of `image_size` bytes.
std::uint64_t carray_size(std::uint64_t image_size, std::string_view name = DEFAULT_CARRAY_NAME);

// Writes the header, then lines of 16 entries "0x%02x, " each (the last line
// holds the rest), then "\n};\n": pure ASCII with bare line feeds. `name`
// is used as it is; the caller makes sure it is a C identifier.
void write_carray(ByteView image, const ByteSink& sink,
                  std::string_view name = DEFAULT_CARRAY_NAME);

// The same, the image read piece by piece.
void write_carray(const InputSource& image, const ByteSink& sink,
                  std::string_view name = DEFAULT_CARRAY_NAME);

// The same text, built whole.
std::string convert_to_carray(ByteView image, std::string_view name = DEFAULT_CARRAY_NAME);

}  // namespace uf2kit
