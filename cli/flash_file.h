// Writing the file that flashes a board onto its drive, only ever as a
// regular file.
#pragma once

#include <string>

#include "cli/files.h"

namespace uf2kit {

// Creates or truncates the regular file at `path` (a drive's NEW.UF2) and
// writes what `produce` makes straight into it: bootloader drives act on the
// bytes as they arrive. A symbolic link there is not followed and a FIFO or
// device is not written, even one put there after the caller's check: such a
// path ends in DriveError naming it, before anything is written, and opening
// it never blocks. Other failures throw FileError naming the path.
void write_flash_file(const std::string& path, const Producer& produce);

}  // namespace uf2kit
