// Raw binary image -> UF2.
#pragma once

#include <cstdint>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

// The size of the UF2 encoding of an image of `image_size` bytes.
std::uint64_t uf2_size_of_image(std::uint64_t image_size);

// Throws ConversionError when a block of an image of `image_size` bytes
// would target an address past 32 bits, naming the first such address.
void check_uf2_of_image(std::uint64_t image_size, const Uf2Settings& settings);

// Cuts the image into 256-byte pages (the last one zero-padded) and writes
// page n as block n targeting settings.appstartaddr + 256 * n to `sink`.
// Runs check_uf2_of_image before anything reaches the sink.
void write_uf2_of_image(ByteView image, const Uf2Settings& settings, const ByteSink& sink);

// The same, the image read piece by piece.
void write_uf2_of_image(const InputSource& image, const Uf2Settings& settings,
                        const ByteSink& sink);

// The same, built whole in memory.
Bytes convert_to_uf2(ByteView image, const Uf2Settings& settings);

}  // namespace uf2kit
