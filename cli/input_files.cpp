// Opening inputs for reading in pieces on POSIX systems.
#include "cli/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli/files.h"
#include "drives/owned_descriptor.h"

namespace uf2kit {

namespace {

[[noreturn]] void cannot_read(const std::string& name, int error_number) {
  throw FileError("Cannot read " + name + ": " +
                  std::strerror(error_number != 0 ? error_number : EIO));
}

[[noreturn]] void shrank(const std::string& name) {
  throw FileError("Cannot read " + name + ": it shrank while it was read");
}

// `size` bytes of an open file from `start` on, read where they lie. The
// descriptor is shared by every copy of the input and closed with the last.
InputSource file_input(std::shared_ptr<OwnedDescriptor> file, std::uint64_t start,
                       std::uint64_t size, const std::string& name) {
  InputSource input(size, [file, start, name](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
      const ssize_t got = ::pread(file->get(), into.data() + done, into.size() - done,
                                  static_cast<off_t>(start + offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) cannot_read(name, errno);
      if (got == 0) shrank(name);
      done += static_cast<std::size_t>(got);
    }
  });
  return input;
}

// Reads up to `into.size()` bytes of a stream; fewer only at its end.
std::size_t read_fully(int fd, std::span<std::uint8_t> into, const std::string& name) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::read(fd, into.data() + done, into.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) cannot_read(name, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void write_fully(int fd, ByteView bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0)
      throw FileError("Cannot read " + name + ": no room for it in a temporary file (" +
                      std::strerror(errno) + ")");
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

// A file no name leads to, in the temporary folder: it is gone once closed.
OwnedDescriptor unnamed_temporary_file(const std::string& name) {
  const char* folder = std::getenv("TMPDIR");
  const std::string directory = folder != nullptr && *folder != '\0' ? folder : "/tmp";
#ifdef O_TMPFILE
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return OwnedDescriptor(fd);
#endif
  std::string pattern = directory + "/uf2kit-input-XXXXXX";
  const int made = ::mkstemp(pattern.data());
  if (made < 0)
    throw FileError("Cannot read " + name + ": no temporary file to hold it in " + directory +
                    " (" + std::strerror(errno) + ")");
  ::unlink(pattern.c_str());
  return OwnedDescriptor(made);
}

// A stream with no size (a pipe, a FIFO, a device): what fits in a piece
// is held; a longer stream goes on into a temporary file, read from there.
InputSource streamed_input(int fd, const std::string& name) {
  LargeBytes held(INPUT_PIECE_SIZE);
  const std::size_t got = read_fully(fd, held, name);
  if (got < held.size()) {
    held.resize(got);
    return held_input(std::move(held));
  }
  auto spool = std::make_shared<OwnedDescriptor>(unnamed_temporary_file(name));
  std::uint64_t size = 0;
  for (std::size_t count = got; count > 0; count = read_fully(fd, held, name)) {
    write_fully(spool->get(), ByteView(held).first(count), name);
    size += count;
  }
  return file_input(spool, 0, size, name);
}

InputSource input_of(std::shared_ptr<OwnedDescriptor> file, const std::string& name) {
  struct stat status;
  if (::fstat(file->get(), &status) != 0) cannot_read(name, errno);
  if (S_ISDIR(status.st_mode)) cannot_read(name, EISDIR);
  if (!S_ISREG(status.st_mode)) return streamed_input(file->get(), name);
  // Read from where the descriptor stands: a redirected file may have been
  // read partly by whoever passed it on.
  const off_t start = ::lseek(file->get(), 0, SEEK_CUR);
  const std::uint64_t from = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  InputSource input = file_input(std::move(file), from, size > from ? size - from : 0, name);
  // A file no larger than a piece, as most firmware is, is read once and
  // viewed in place by every reader: each would otherwise read it again
  // into a buffer of its own.
  if (input.size > INPUT_PIECE_SIZE) return input;
  LargeBytes whole(static_cast<std::size_t>(input.size));
  input.read_at(0, whole);
  return held_input(std::move(whole));
}

}  // namespace

InputSource open_input(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) cannot_read(path, errno);
  return input_of(std::make_shared<OwnedDescriptor>(fd), path);
}

InputSource open_standard_input() {
  // Standard input stays open for the rest of the process: read through a
  // copy of its descriptor.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) cannot_read("standard input", errno);
  return input_of(std::make_shared<OwnedDescriptor>(fd), "standard input");
}

}  // namespace uf2kit
