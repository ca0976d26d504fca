// Reading the input file whole and streaming outputs into files.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <uf2kit/bytes.h>

namespace uf2kit {

// A file could not be read or written. The message names the path.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes an output by handing its pieces, in order, to the sink it is given.
using Producer = std::function<void(const ByteSink&)>;

// The whole contents of the file at `path`.
Bytes read_file(const std::string& path);

// Replaces the file at `path` with what `produce` makes, only once all of it
// is written: the
// bytes go to a temporary file in the same directory, which is then renamed
// over the target. A symbolic link is followed and its target replaced. A
// path that exists and is not a regular file (a device, a FIFO) is written in
// place. On failure the old file is left as it was and FileError is thrown.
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

}  // namespace uf2kit
