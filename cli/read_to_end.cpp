/*
 * Drains a C stream through a callback given to read_in_chunks, which passes a read error out by
 * reference.
 */
#include "cli/read_to_end.h"

#include <cerrno>
#include <utility>

#include "cli/chunked_input.h"

namespace uf2kit {

int read_to_end(std::FILE* file, LargeBytes& content, std::size_t expected_size) {
  int error = 0;
  LargeBytes read =
      read_in_chunks(expected_size, [file, &error](std::uint8_t* into, std::size_t size) {
        // Cleared so that a value left by an earlier call is not reported as this read's error.
        errno = 0;
        const std::size_t got = std::fread(into, 1, size, file);
        if (got == 0 && std::ferror(file)) error = errno != 0 ? errno : EIO;
        return got;
      });
  if (content.empty())
    content = std::move(read);
  else
    content.insert(content.end(), read.begin(), read.end());
  return error;
}

}  // namespace uf2kit
