// The start of a file, read so that a FIFO or a device in its place can
// neither block the read nor be opened as if it were a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "drives/file_start.h"
#include "drives/owned_descriptor.h"

namespace uf2kit {

namespace {

bool is_regular(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

FileStart read_file_start(const std::string& path, std::size_t limit, Links links, End end) {
  // Some devices act when opened, so only a regular file is opened at all;
  // the check after opening covers a file replaced in between, and the
  // non-blocking open a FIFO put there.
  struct stat status {};
  const bool follow = links == Links::follow;
  if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0 ||
      !S_ISREG(status.st_mode))
    return {};
  const OwnedDescriptor file(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (file.get() < 0 || !is_regular(file.get())) return {};

  // One byte beyond the limit tells whether the file goes on.
  std::string bytes(end == End::tell ? limit + 1 : limit, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool ended = end == End::tell ? got <= limit : got < limit;
  bytes.resize(ended ? got : limit);
  return {bytes, ended};
}

}  // namespace uf2kit
