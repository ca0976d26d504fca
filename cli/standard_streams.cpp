#include "cli/standard_streams.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/chunked_input.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace uf2kit {

namespace {

[[noreturn]] void fail(const char* what, int error_number) {
  throw FileError(std::string(what) + ": " + std::strerror(error_number != 0 ? error_number : EIO));
}

}  // namespace

LargeBytes read_standard_input() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);  // no CR LF translation, no end at Ctrl-Z
#endif
  // Large reads go straight into the chunks, not through a buffer of stdio's.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // A file redirected to standard input has a size to ask for; a pipe has
  // none, and is read in chunks.
  struct stat file;
  const std::size_t expected =
      fstat(fileno(stdin), &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0
          ? static_cast<std::size_t>(file.st_size)
          : 0;
  errno = 0;
  return read_in_chunks(expected, [](std::uint8_t* into, std::size_t size) {
    const std::size_t got = std::fread(into, 1, size, stdin);
    if (got == 0 && std::ferror(stdin)) fail("Cannot read standard input", errno);
    return got;
  });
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
