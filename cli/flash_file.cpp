#include "cli/flash_file.h"

#include <uf2kit/drives.h>

#ifdef _WIN32

namespace uf2kit {

// A bootloader's FAT volume holds no links, FIFOs or devices: the caller's
// check before the write is all there is to do.
void write_flash_file(const std::string& path, const Producer& produce) {
  write_in_place(path, produce);
}

}  // namespace uf2kit

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace uf2kit {

namespace {

[[noreturn]] void cannot_write(const std::string& path, int error_number) {
  throw FileError("Cannot write " + path + ": " + std::strerror(error_number));
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

[[noreturn]] void not_regular(const std::string& path, mode_t mode) {
  throw DriveError("Not writing " + path + ": it is " + kind_of(mode) + ", not a regular file");
}

// Why opening `path` failed: its kind when it is no regular file (a link
// refused by O_NOFOLLOW, a FIFO with no reader, a directory), else the error.
[[noreturn]] void open_failed(const std::string& path, int error_number) {
  struct stat found;
  if (::lstat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode))
    not_regular(path, found.st_mode);
  cannot_write(path, error_number);
}

// An open file descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

  // Closes it now: a drive may report only here that written data was lost.
  void close(const std::string& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) cannot_write(path, errno);
  }

 private:
  int fd_;
};

// Opens the regular file at `path` for writing, creating it when missing.
// O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a FIFO
// or device from holding the open up, and is cleared once the file is open.
Descriptor open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) open_failed(path, errno);
  Descriptor file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) cannot_write(path, errno);
  if (!S_ISREG(opened.st_mode)) not_regular(path, opened.st_mode);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    cannot_write(path, errno);
  return file;
}

void write_all(int fd, const std::string& path, ByteView piece) {
  while (!piece.empty()) {
    const ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) cannot_write(path, written < 0 ? errno : EIO);
    piece = piece.subspan(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_flash_file(const std::string& path, const Producer& produce) {
  Descriptor file = open_regular_file(path);
  // Truncated only now that it is known to be a regular file.
  if (::ftruncate(file.get(), 0) != 0) cannot_write(path, errno);
  produce([&file, &path](ByteView piece) { write_all(file.get(), path, piece); });
  file.close(path);
}

}  // namespace uf2kit

#endif
