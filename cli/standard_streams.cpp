#include "cli/standard_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/read_to_end.h"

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
  // A pipe has no size to ask for.
  LargeBytes content;
  if (const int error = read_to_end(stdin, content, 0)) fail("Cannot read standard input", error);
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
