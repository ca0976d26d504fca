// Reading the start of a small file on a drive, which may be anything.
#pragma once

#include <cstddef>
#include <string>

namespace uf2kit {

struct FileStart {
  std::string bytes;   // at most the limit asked for
  bool ended = false;  // the file held no more than these bytes
};

// Whether a symbolic link in the last component of a path is followed.
enum class Links { follow, refuse };

// Whether one byte past the limit is read, to tell whether the file ends
// within it; without, `ended` holds only for a file shorter than the limit.
enum class End { tell, ignore };

// Up to `limit` bytes from the start of the file at `path` (a link followed
// or, with Links::refuse, taken for no file), when it is a regular file.
// Anything else, a FIFO or a device say, and any error give nothing; opening
// never waits for a writer.
FileStart read_file_start(const std::string& path, std::size_t limit, Links links = Links::follow,
                          End end = End::tell);

}  // namespace uf2kit
