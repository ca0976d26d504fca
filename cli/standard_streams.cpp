#include "cli/standard_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace uf2kit {

namespace {

constexpr std::size_t FIRST_READ = 65536;

[[noreturn]] void fail(const char* what, int error_number) {
  throw FileError(std::string(what) + ": " + std::strerror(error_number != 0 ? error_number : EIO));
}

}  // namespace

LargeBytes read_standard_input() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);  // no CR LF translation, no end at Ctrl-Z
#endif
  // A pipe has no size to ask for: read in chunks that grow with what has
  // arrived, so a large input takes few reads.
  LargeBytes content;
  std::size_t filled = 0;
  std::size_t wanted = FIRST_READ;
  errno = 0;
  for (;;) {
    content.resize(filled + wanted);
    const std::size_t got = std::fread(content.data() + filled, 1, wanted, stdin);
    filled += got;
    if (got < wanted) break;
    wanted = std::max(FIRST_READ, filled);
  }
  if (std::ferror(stdin)) fail("Cannot read standard input", errno);
  content.resize(filled);
  return content;
}

void write_standard_output(const Producer& produce) {
  errno = 0;
  produce([](ByteView piece) {
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
      fail("Cannot write standard output", errno);
  });
  if (std::fflush(stdout) != 0) fail("Cannot write standard output", errno);
}

}  // namespace uf2kit
