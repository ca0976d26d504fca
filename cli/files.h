// Reading the input file whole and streaming outputs into files.
#pragma once

#include <functional>
#include <string>

#include "cli/failure.h"
#include "formats/large_buffer.h"
#include <uf2kit/bytes.h>

namespace uf2kit {

// A file could not be read or written: a failure reported on standard
// error, status 1. The message names the path.
class FileError : public Failure {
 public:
  explicit FileError(const std::string& message) : Failure(message, Failure::Stream::error, 1) {}
};

// Makes an output by handing its pieces, in order, to the sink it is given.
// It may be called a second time, for the same bytes again, when a file can
// only be written in place after its replacement was refused.
using Producer = std::function<void(const ByteSink&)>;

// The whole contents of the file at `path`.
LargeBytes read_file(const std::string& path);

// Writes what `produce` makes to `path`, the way a shell redirect would
// deliver it, but never leaving a half-written file where that can be
// avoided:
// - A regular file, or a name not yet taken, is replaced only once all of it
//   is written: the bytes go to a temporary file beside it, which is then
//   renamed over it, with the old file's owner and mode. A symbolic link is
//   followed, also when its target does not exist yet, and the link stays.
// - An existing file the user may not write is refused and left as it is.
// - An existing regular file that cannot be replaced by a rename (a mount
//   point of its own, a directory the user cannot write) is written in
//   place.
// - Any other existing path (a device, a FIFO, a pipe or socket reached as
//   /dev/fd/N) is written in place through the path itself.
// On failure FileError is thrown, naming `path`; an old file that was being
// replaced is left as it was, and no temporary file is left behind.
void replace_file(const std::string& path, const Producer& produce);

// Creates or truncates the file at `path` and writes what `produce` makes
// straight into it.
// Bootloader drives act on the bytes as they arrive and may refuse renames.
void write_in_place(const std::string& path, const Producer& produce);

// Makes SIGINT, SIGTERM and the other signals that end a run from outside
// remove a temporary output file before the process ends, so an interrupted
// run leaves no stray file behind; over the file size limit a write fails
// with a message instead of killing the process.
void remove_temporary_file_on_signal();

// Creates or truncates the regular file at `path` (a drive's NEW.UF2) and
// writes what `produce` makes straight into it: bootloader drives act on the
// bytes as they arrive. A symbolic link there is not followed and a FIFO or
// device is not written, even one put there after the caller's check: such a
// path ends in DriveError naming it, before anything is written, and opening
// it never blocks. Other failures throw FileError naming the path.
void write_flash_file(const std::string& path, const Producer& produce);

}  // namespace uf2kit
