// Inputs held open and read in pieces, as a conversion asks for them, so
// that a run holds no more of a large input than the piece it is at.
#pragma once

#include <string>

#include "formats/large_buffer.h"
#include <uf2kit/input.h>

namespace uf2kit {

// The file at `path`, open for reading. A regular file (a disk file) is read
// where it lies, only the bytes asked for; a file that turns out shorter than
// it was when opened fails with FileError "Cannot read PATH: it shrank while
// it was read" where the missing bytes are asked for. Any other file (a pipe,
// a FIFO, a device) is read to its end first: a few MiB are held, anything
// more goes to a temporary file that is removed when the input is. Throws
// FileError naming the path when it cannot be opened or read.
InputSource open_input(const std::string& path);

// Standard input, read the same way: a file redirected to it where it lies,
// a pipe to its end first.
InputSource open_standard_input();

// An input read whole already, held by the input.
InputSource held_input(LargeBytes bytes);

}  // namespace uf2kit
