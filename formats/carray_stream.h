// C array source of an image that arrives in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <uf2kit/bytes.h>

namespace uf2kit {

// The text write_carray makes of the `image_size` bytes that `image` hands,
// in pieces of any size, to the sink it is given.
void write_carray_stream(const std::function<void(const ByteSink&)>& image,
                         std::uint64_t image_size, const ByteSink& sink, std::string_view name);

}  // namespace uf2kit
