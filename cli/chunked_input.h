// Reading an input whose size is not known up front (a pipe, a file still
// growing) without holding it twice: it arrives in chunks of bounded size,
// which are then put together, each freed once it is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "formats/large_buffer.h"

namespace uf2kit {

// The size of a chunk, and so about what reading costs beyond the input
// itself. Chunks are not grown from a small start: where memory comes in huge
// pages of 2 MiB, every small chunk would cost a whole one.
inline constexpr std::size_t CHUNK = std::size_t{4} << 20;

// Reads up to `size` bytes into `into` and returns how many; 0 at the end of
// the input, or once reading failed (the caller keeps the reason, or throws).
using ReadSome = std::function<std::size_t(std::uint8_t* into, std::size_t size)>;

// Everything `read_some` gives until it returns 0. `expected` is the size the
// input is thought to have (0: unknown); an input of that size is read in one
// go, straight into place, and one that turns out larger is read on in
// chunks.
LargeBytes read_in_chunks(std::size_t expected, const ReadSome& read_some);

}  // namespace uf2kit
