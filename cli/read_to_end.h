// Reading an open C stream to its end into one buffer.
#pragma once

#include <cstddef>
#include <cstdio>

#include "formats/large_buffer.h"

namespace uf2kit {

// Appends everything `file` holds from where it stands to its end to
// `content`. `expected_size` is what the first read asks for: the file's size
// when it is known, so that it arrives in one read straight into place.
// Anything further (a file still growing, a pipe with no size) is read on in
// chunks (read_in_chunks), so the input costs little more than its size.
// Returns 0, or the error number of a read that failed (EIO when the system
// gave none).
int read_to_end(std::FILE* file, LargeBytes& content, std::size_t expected_size);

}  // namespace uf2kit
