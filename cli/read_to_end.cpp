#include "cli/read_to_end.h"

#include <algorithm>
#include <cerrno>

namespace uf2kit {

namespace {

constexpr std::size_t SMALLEST_READ = 65536;

}  // namespace

int read_to_end(std::FILE* file, LargeBytes& content, std::size_t expected_size) {
  std::size_t filled = content.size();
  std::size_t wanted = expected_size > 0 ? expected_size : SMALLEST_READ;
  bool failed = false;
  errno = 0;
  for (;;) {
    content.resize(filled + wanted);
    const std::size_t got = std::fread(content.data() + filled, 1, wanted, file);
    filled += got;
    if (got < wanted) {
      failed = std::ferror(file) != 0;
      break;
    }
    // Full: look for one more byte before making room for more.
    const int next = std::fgetc(file);
    if (next == EOF) {
      failed = std::ferror(file) != 0;
      break;
    }
    content.resize(filled + 1);
    content[filled++] = static_cast<std::uint8_t>(next);
    wanted = std::max(SMALLEST_READ, filled);
  }
  const int error = errno;
  content.resize(filled);
  if (!failed) return 0;
  return error != 0 ? error : EIO;
}

}  // namespace uf2kit
