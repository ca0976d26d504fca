// Reading the input file whole and streaming outputs into files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/failure.h"
#include "drives/flushed_pieces.h"
#include "formats/large_buffer.h"
#include <uf2kit/bytes.h>

namespace uf2kit {

// A file could not be read or written: a failure reported on standard
// error, status 1. The message names the path.
class FileError : public Failure {
 public:
  explicit FileError(const std::string& message) : Failure(message, Failure::Stream::error, 1) {}
};

// The descriptor of this process that `path` names: 0, 1 and 2 for
// /dev/stdin, /dev/stdout and /dev/stderr, N for /dev/fd/N and
// /proc/self/fd/N. None for any other path, and on Windows.
std::optional<int> descriptor_named_by(const std::string& path);

// True when `path` names descriptor 1, standard output.
bool names_standard_output(const std::string& path);

// Writes what `produce` makes to `path`, the way a shell redirect would
// deliver it, but never leaving a half-written file where that can be
// avoided:
// - A path that names an open descriptor of this process (as
//   descriptor_named_by reads it) leading to a regular file is written
//   through that descriptor: appended to when the descriptor was opened for
//   appending (`-o /dev/stdout >> build.log` keeps what build.log held),
//   else from its offset on, where the file is cut first.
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

// Throws the FileError that replace_file would throw for `path` before
// writing anything, for what can be seen now: a directory, a file the user
// may not write, a folder that is not there or not writable for a new file,
// on Windows a file another program holds open or a device name with no
// file meant. Returns for a path that can be written (a device, a FIFO or a
// descriptor of this process included). A run checks its output so before
// it does what cannot be undone, such as resetting a board.
void check_output_path(const std::string& path);

// Makes SIGINT, SIGTERM and the other signals that end a run from outside
// remove a temporary output file before the process ends, so an interrupted
// run leaves no stray file behind; over the file size limit a write fails
// with a message instead of killing the process. A signal the caller ignores
// (nohup, a script's background job) stays ignored.
void remove_temporary_file_on_signal();

// Creates or truncates the regular file at `path` (a drive's NEW.UF2) and
// writes what `produce` makes straight into it: bootloader drives act on the
// bytes as they arrive. A symbolic link there is not followed and a FIFO or
// device is not written, even one put there after the caller's check: such a
// path ends in DriveError naming it, before anything is written, and opening
// it never blocks. The bytes go in pieces of FLUSHED_PIECE_SIZE, each flushed
// to the device (fsync; F_FULLFSYNC where the file system takes it; on
// Windows FlushFileBuffers) before `flushed` is told and the next is
// written; then the file is closed, so that on return the board has the
// bytes. A failed write of any piece, or a failed flush of any piece but the
// last, throws FileError naming the path; a failed flush of the last piece or
// a failed close is returned (WriteEnd::last_flush_failed).
// With a `marker`, the file is made only while its directory holds a regular
// file of that name, looked at through the directory opened for the write
// (so that on Linux and macOS a drive unmounted meanwhile cannot leave the
// file in the bare directory below its mount): else nothing is written and
// WriteEnd::no_longer_a_drive returned.
WriteResult write_flash_file(const std::string& path, const Producer& produce,
                             std::string_view marker = {}, const PieceFlushed& flushed = {});

}  // namespace uf2kit
