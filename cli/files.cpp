// Reading the input and writing outputs on POSIX systems.
#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "drives/drives.h"
#include "drives/owned_descriptor.h"
#include <uf2kit/drives.h>

namespace uf2kit {

namespace fs = std::filesystem;

namespace {

// The temporary file being written, for the signal handler to remove. A fixed
// buffer: the handler may only touch what is already in place. The name is
// complete before `temporary_armed` is set and is not changed while it is set,
// so a signal arriving at any moment sees either no name or a whole one.
char pending_temporary[4096];
volatile std::sig_atomic_t temporary_armed = 0;

extern "C" void on_terminating_signal(int signal_number) {
  const int saved_errno = errno;
  if (temporary_armed != 0) unlink(pending_temporary);
  std::signal(signal_number, SIG_DFL);
  errno = saved_errno;
  // Delivered as soon as the handler returns: the run ends as it would have.
  std::raise(signal_number);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error_number) {
  throw FileError(what + " " + path + ": " + std::strerror(error_number));
}

[[noreturn]] void cannot_write(const std::string& path, int error_number) {
  fail("Cannot write", path, error_number);
}

// Closes `file` now: some file systems report only here that written data
// was lost.
void close_written(OwnedDescriptor& file, const std::string& path) {
  if (!file.close() && errno != EINTR) cannot_write(path, errno);
}

// Hands every piece `produce` makes to `fd`, whole; the first failure is
// reported naming `path`.
void write_output(int fd, const std::string& path, const Producer& produce) {
  produce([fd, &path](ByteView piece) {
    while (!piece.empty()) {
      const ssize_t written = ::write(fd, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) cannot_write(path, written < 0 ? errno : EIO);
      piece = piece.subspan(static_cast<std::size_t>(written));
    }
  });
}

// A socket has no file to open, but a socket this process already holds (its
// standard output, reached as /dev/stdout or /proc/self/fd/1) is written
// through a copy of its descriptor. -1 when `path` names no such socket.
int descriptor_of_own_socket(const std::string& path) {
  struct stat named;
  if (::stat(path.c_str(), &named) != 0 || !S_ISSOCK(named.st_mode)) return -1;
  std::error_code error;
  for (fs::directory_iterator entry("/dev/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    const int fd = std::atoi(entry->path().filename().c_str());
    struct stat held;
    if (::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  return -1;
}

// Where `path` leads once every symbolic link on its last component is
// followed, whether or not anything is there yet: a relative link is read
// from the directory that holds it.
fs::path where_links_lead(const std::string& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code not_a_link;
    const fs::path next = fs::read_symlink(at, not_a_link);
    if (not_a_link) return at;
    at = at.parent_path() / next;  // an absolute `next` replaces the whole path
  }
  cannot_write(path, ELOOP);
}

// The directory entry of the existing file `file`, reached as `path`: where
// its links lead, as long as the links' text leads to that very file. A link
// to a descriptor's file that has been deleted or renamed meanwhile (as
// /proc/self/fd/N may be) leads nowhere, and has none.
std::optional<fs::path> entry_of(const std::string& path, const struct stat& file) {
  const fs::path entry = where_links_lead(path);
  struct stat found;
  if (::lstat(entry.c_str(), &found) != 0 || found.st_dev != file.st_dev ||
      found.st_ino != file.st_ino)
    return std::nullopt;
  return entry;
}

std::string random_letters(int count) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string letters;
  for (int i = 0; i < count; ++i) letters += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(entropy)];
  return letters;
}

// A hidden name beside `target` for the file that will replace it. It is
// never longer than the directory allows: when the target's name leaves no
// room for the 14 added characters, the name is shortened, between two
// UTF-8 characters.
std::string temporary_path_beside(const fs::path& target) {
  const fs::path directory = target.parent_path();
  long name_max = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const std::string suffix = "." + random_letters(8) + ".tmp";
  std::string stem = target.filename().string();
  const std::size_t room =
      static_cast<std::size_t>(std::max<long>(0, name_max - 1 - static_cast<long>(suffix.size())));
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return (directory / ("." + stem + suffix)).string();
}

// A new file beside a target, under a name no one else uses, removed again
// unless it was renamed into place. A terminating signal removes it too.
class TemporaryFile {
 public:
  // Creates it; error() tells why it could not be.
  explicit TemporaryFile(const fs::path& target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = temporary_path_beside(target);
      arm();
      file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
      if (file_.get() >= 0) {
        error_ = 0;
        return;
      }
      error_ = errno;
      temporary_armed = 0;  // someone else's file, or none: never remove it
      if (error_ != EEXIST) return;
    }
  }
  ~TemporaryFile() {
    if (error_ == 0 && !renamed_) std::remove(path_.c_str());
    temporary_armed = 0;  // only now: a signal before the removal must still find the name
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int error() const { return error_; }
  OwnedDescriptor& file() { return file_; }
  const std::string& path() const { return path_; }

  void renamed() {
    temporary_armed = 0;
    renamed_ = true;
  }

 private:
  void arm() {
    temporary_armed = 0;
    if (path_.size() >= sizeof pending_temporary) return;
    std::memcpy(pending_temporary, path_.c_str(), path_.size() + 1);
    temporary_armed = 1;
  }

  std::string path_;
  OwnedDescriptor file_;
  int error_ = 0;
  bool renamed_ = false;
};

// The new file takes the replaced one's owner, where the user may give it
// away, and its permissions (after the writing, which may clear set-ID bits).
// Neither is worth failing over: the bytes are what was asked for.
void keep_owner_and_mode(int fd, const struct stat& old) {
  struct stat made;
  if (::fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only a privileged user may: the new file stays the user's own.
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    // A file system without permissions (FAT) keeps its own.
  }
}

// Writes the whole output into a temporary file beside `target` and renames
// it over `target`, keeping the owner and mode of `old` when there is one.
// Returns 0 when it is in place, or the error that kept the directory from
// taking it (the temporary could not be created or renamed); a failure to
// write is thrown. Either way no temporary file is left.
int replace_through_temporary(const std::string& path, const fs::path& target,
                              const struct stat* old, const Producer& produce) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") cannot_write(path, EISDIR);
  TemporaryFile temporary(target);
  if (temporary.error() != 0) return temporary.error();
  write_output(temporary.file().get(), path, produce);
  if (old != nullptr) keep_owner_and_mode(temporary.file().get(), *old);
  close_written(temporary.file(), path);
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) return errno;
  temporary.renamed();
  return 0;
}

// The replacement by rename cannot be done but the file may be written: the
// target is a mount point of its own (a file bind-mounted into a container),
// or its directory does not let the user add or replace a name.
bool only_in_place(int error_number) {
  return error_number == EBUSY || error_number == EXDEV || error_number == EACCES ||
         error_number == EPERM || error_number == EROFS;
}

// Writes over the open file `file` from its start, as a shell redirect would.
void rewrite(OwnedDescriptor& file, const std::string& path, const Producer& produce) {
  if (::ftruncate(file.get(), 0) != 0) cannot_write(path, errno);
  write_output(file.get(), path, produce);
  close_written(file, path);
}

fs::file_type kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  return fs::file_type::unknown;
}

[[noreturn]] void not_regular(const std::string& path, mode_t mode) {
  refuse_flash_file(path, kind_of(mode));
}

// Why opening `name` in `directory` (reached as `path`) failed: its kind
// when it is no regular file (a link refused by O_NOFOLLOW, a FIFO with no
// reader, a directory), else the error.
[[noreturn]] void open_failed(int directory, const std::string& name, const std::string& path,
                              int error_number) {
  struct stat found;
  if (::fstatat(directory, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(found.st_mode))
    not_regular(path, found.st_mode);
  cannot_write(path, error_number);
}

// Opens the regular file `name` in the open directory `directory` for
// writing, creating it when missing; `path` names it in messages. O_NOFOLLOW
// refuses a link; O_NONBLOCK keeps a FIFO or device from holding the open
// up, and is cleared once the file is open.
OwnedDescriptor open_regular_file(int directory, const std::string& name, const std::string& path) {
  const int fd =
      ::openat(directory, name.c_str(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) open_failed(directory, name, path, errno);
  OwnedDescriptor file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) cannot_write(path, errno);
  if (!S_ISREG(opened.st_mode)) not_regular(path, opened.st_mode);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    cannot_write(path, errno);
  return file;
}

// Flushes what was written to `fd` down to the device, through the drive's
// own cache where the system can ask for that (macOS: F_FULLFSYNC, which not
// every file system takes; then fsync). 0, or the error of the flush.
int flush_to_device(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// When `path` names a descriptor this process holds that leads to a regular
// file, writes through it as a shell redirect does (appending when it was
// opened for appending, else from its offset on, cutting the file there
// first) and returns true. Replacing the file behind it
// instead would throw away what the caller's `>>` meant to keep.
bool write_through_own_descriptor(const std::string& path, const Producer& produce) {
  const std::optional<int> fd = descriptor_named_by(path);
  if (!fd) return false;
  struct stat held;
  struct stat named;
  if (::fstat(*fd, &held) != 0 || !S_ISREG(held.st_mode) || ::stat(path.c_str(), &named) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return false;
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0) cannot_write(path, errno);
  if ((flags & O_ACCMODE) == O_RDONLY) cannot_write(path, EBADF);
  // Lines already printed to standard output come before the data.
  if (*fd == 1 && std::fflush(stdout) != 0) cannot_write(path, errno);
  // Not appending: the output replaces what lies past the descriptor's
  // offset, as a `>` there would, so no tail of an older, longer file stays
  // behind it (a UF2 with stale blocks at its end).
  if ((flags & O_APPEND) == 0) {
    const off_t offset = ::lseek(*fd, 0, SEEK_CUR);
    if (offset < 0 || ::ftruncate(*fd, offset) != 0) cannot_write(path, errno);
  }
  write_output(*fd, path, produce);
  return true;
}

// Creates or truncates the file at `path` and writes what `produce` makes
// straight into it, with no temporary file: for the paths replace_file cannot
// replace by a rename (a device, a FIFO, a pipe or socket).
void write_in_place(const std::string& path, const Producer& produce) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENXIO) {
    fd = descriptor_of_own_socket(path);
    if (fd < 0) errno = ENXIO;
  }
  if (fd < 0) cannot_write(path, errno);
  OwnedDescriptor file(fd);
  write_output(file.get(), path, produce);
  close_written(file, path);
}

}  // namespace

void replace_file(const std::string& path, const Producer& produce) {
  if (write_through_own_descriptor(path, produce)) return;
  struct stat existing;
  if (::stat(path.c_str(), &existing) != 0) {
    if (errno != ENOENT) cannot_write(path, errno);
    // A new file, or the missing target of a symbolic link: created where
    // the links lead, and the links stay.
    const int refused = replace_through_temporary(path, where_links_lead(path), nullptr, produce);
    if (refused != 0) cannot_write(path, refused);
    return;
  }
  if (S_ISDIR(existing.st_mode)) cannot_write(path, EISDIR);
  if (!S_ISREG(existing.st_mode)) return write_in_place(path, produce);

  // Opened before anything is written: a file the user may not write is
  // refused and left as it is, as a shell redirect would refuse it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) cannot_write(path, errno);
  OwnedDescriptor old(fd);
  const std::optional<fs::path> entry = entry_of(path, existing);
  if (entry) {
    const int refused = replace_through_temporary(path, *entry, &existing, produce);
    if (refused == 0) return;
    if (!only_in_place(refused)) cannot_write(path, refused);
  }
  rewrite(old, path, produce);
}

void check_output_path(const std::string& path) {
  if (descriptor_named_by(path)) return;
  struct stat existing;
  if (::stat(path.c_str(), &existing) != 0) {
    if (errno != ENOENT) cannot_write(path, errno);
    // A new file is made in the directory the links lead to.
    const fs::path directory = where_links_lead(path).parent_path();
    if (::access(directory.empty() ? "." : directory.c_str(), W_OK | X_OK) != 0)
      cannot_write(path, errno);
    return;
  }
  if (S_ISDIR(existing.st_mode)) cannot_write(path, EISDIR);
  if (S_ISREG(existing.st_mode) && ::access(path.c_str(), W_OK) != 0) cannot_write(path, errno);
}

void remove_temporary_file_on_signal() {
  // A signal the caller ignores (nohup, a background job, a shell that
  // ignores SIGPIPE) stays ignored: the run must not end by it.
  const auto handle = [](int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 &&
        (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)
      return;
    std::signal(signal_number, on_terminating_signal);
  };
  handle(SIGINT);
  handle(SIGTERM);
  handle(SIGHUP);  // the terminal went away
  handle(SIGQUIT);
  handle(SIGPIPE);  // standard output closed by a reader
  // Over the file size limit a write fails with EFBIG, reported like any
  // other write failure, instead of the process being killed mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
}

WriteResult write_flash_file(const std::string& path, const Producer& produce,
                             std::string_view marker, const PieceFlushed& flushed) {
  // The directory is opened first and the file made through it: a drive
  // whose mount goes away after the look below takes the directory's file
  // system with it, and the file is never made in the bare directory left.
  const fs::path at(path);
  const std::string directory = at.has_parent_path() ? at.parent_path().string() : ".";
  OwnedDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) cannot_write(path, errno);
  struct stat marked;
  if (!marker.empty() && (::fstatat(folder.get(), std::string(marker).c_str(), &marked, 0) != 0 ||
                          !S_ISREG(marked.st_mode)))
    return {WriteEnd::no_longer_a_drive, ""};
  OwnedDescriptor file = open_regular_file(folder.get(), at.filename().string(), path);
  // Truncated only now that it is known to be a regular file.
  if (::ftruncate(file.get(), 0) != 0) cannot_write(path, errno);
  std::uint64_t written = 0;
  WriteResult result;
  in_flushed_pieces(produce, [&](ByteView piece, bool last) {
    write_output(file.get(), path, [piece](const ByteSink& sink) { sink(piece); });
    written += piece.size();
    if (const int error_number = flush_to_device(file.get())) {
      // Only the last piece's flush may fail for a board that restarted.
      if (!last) cannot_write(path, error_number);
      result = {WriteEnd::last_flush_failed,
                "Cannot write " + path + ": " + std::strerror(error_number)};
      return;
    }
    if (flushed) flushed(written);
  });
  if (result.end != WriteEnd::flushed) return result;
  try {
    close_written(file, path);
  } catch (const FileError& failure) {
    return {WriteEnd::last_flush_failed, failure.what()};
  }
  return result;
}

}  // namespace uf2kit
