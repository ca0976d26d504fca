// INPUT "-" and --output "-": the data through the process's standard input
// and standard output, as pipes in a build script use them.
#pragma once

#include "cli/files.h"
#include "formats/large_buffer.h"
#include <uf2kit/bytes.h>

namespace uf2kit {

// Writes what `produce` makes to standard output, as bytes, and flushes it.
// Throws FileError when a write fails.
void write_standard_output(const Producer& produce);

// True when standard error goes to a terminal (a console on Windows), where
// a line rewritten in place reaches a person.
bool standard_error_is_terminal();

}  // namespace uf2kit
