#include "cli/standard_streams.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "cli/input_files.h"
#include "cli/read_to_end.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace uf2kit {

namespace {

[[noreturn]] void fail(const char* what, int error_number) {
  throw FileError(std::string(what) + ": " + std::strerror(error_number != 0 ? error_number : EIO));
}

}  // namespace

#ifdef _WIN32
// Windows: standard input read to its end, as bytes, and held.
InputSource open_standard_input() {
  _setmode(_fileno(stdin), _O_BINARY);  // no CR LF translation, no end at Ctrl-Z
  // Large reads go straight into place, not through a buffer of stdio's.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // A file redirected to standard input has a size to ask for; a pipe has
  // none.
  struct stat file;
  const std::size_t expected =
      fstat(fileno(stdin), &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0
          ? static_cast<std::size_t>(file.st_size)
          : 0;
  LargeBytes content;
  if (const int error = read_to_end(stdin, content, expected))
    fail("Cannot read standard input", error);
  return held_input(std::move(content));
}
#endif

void write_standard_output(const Producer& produce) {
  errno = 0;
  produce([](ByteView piece) {
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
      fail("Cannot write standard output", errno);
  });
  if (std::fflush(stdout) != 0) fail("Cannot write standard output", errno);
}

bool standard_error_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace uf2kit
