// Opening inputs for reading in pieces on POSIX systems.
#include "cli/input_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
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

// A file cut short while it is mapped leaves pages that the system cannot
// fill: touching one raises SIGBUS, which would end the process. While a
// piece of an input is mapped its range is listed here; the handler puts a
// page of zeros in place of the missing one and notes which input it was,
// and every check below then refuses the run before anything read from that
// page is written anywhere. Fixed tables: the handler may only touch what is
// already in place.
constexpr std::size_t GUARDED_PIECES = 64;
constexpr std::size_t GUARDED_INPUTS = 64;
struct GuardedPiece {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<int> input{-1};
};
std::array<GuardedPiece, GUARDED_PIECES> guarded_pieces;
volatile std::sig_atomic_t input_cut_short = -1;  // which input, by its number
std::array<std::string, GUARDED_INPUTS> guarded_names;
std::atomic<int> guarded_inputs{0};
struct sigaction bus_error_before;

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedPiece& piece : guarded_pieces) {
    if (address < piece.begin.load() || address >= piece.end.load()) continue;
    const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      input_cut_short = piece.input.load();
      return;
    }
  }
  // Not an input's page: the fault is what it would have been without this handler.
  ::sigaction(SIGBUS, &bus_error_before, nullptr);
  if ((bus_error_before.sa_flags & SA_SIGINFO) != 0 && bus_error_before.sa_sigaction != nullptr)
    bus_error_before.sa_sigaction(signal_number, info, context);
}

void guard_against_bus_errors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &bus_error_before) == 0;
  }();
  (void)installed;
}

// A number for the input named `name`, for the guard to report it by.
int guarded_input(const std::string& name) {
  const int number = guarded_inputs.fetch_add(1);
  if (number >= static_cast<int>(GUARDED_INPUTS)) return -1;
  guarded_names[static_cast<std::size_t>(number)] = name;
  return number;
}

// Lists a mapped piece; false when the list is full (the piece is then not mapped).
bool guard(const void* begin, std::size_t size, int input) {
  for (GuardedPiece& piece : guarded_pieces) {
    std::uintptr_t free = 0;
    if (!piece.end.compare_exchange_strong(free, 1)) continue;  // taken
    piece.input = input;
    piece.begin = reinterpret_cast<std::uintptr_t>(begin);
    piece.end = reinterpret_cast<std::uintptr_t>(begin) + size;
    return true;
  }
  return false;
}

void unguard(const void* begin) {
  for (GuardedPiece& piece : guarded_pieces)
    if (piece.begin.load() == reinterpret_cast<std::uintptr_t>(begin)) {
      piece.begin = 0;
      piece.end = 0;
    }
}

// Pieces are mapped where the system offers it and the file is large enough
// for mapping to pay: a pass that looks at a few bytes of each block then
// costs no copy of the rest.
constexpr std::uint64_t MAPPED_INPUT = std::uint64_t{1} << 20;

MapAt mapped_pieces(std::shared_ptr<OwnedDescriptor> file, std::uint64_t start,
                    const std::string& name) {
  guard_against_bus_errors();
  const int input = guarded_input(name);
  if (input < 0) return {};
  return [file, start, name, input](std::uint64_t offset, std::size_t size) -> MappedPiece {
    refuse_inputs_cut_short();
    struct stat status;
    if (::fstat(file->get(), &status) != 0) cannot_read(name, errno);
    if (static_cast<std::uint64_t>(status.st_size) < start + offset + size) shrank(name);
    const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = (start + offset) / page_size * page_size;
    const std::size_t lead = static_cast<std::size_t>(start + offset - first);
    const std::size_t length = lead + size;
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the pages are read right after: fault them in at once
#endif
    void* mapped =
        ::mmap(nullptr, length, PROT_READ, flags, file->get(), static_cast<off_t>(first));
    if (mapped == MAP_FAILED) cannot_read(name, errno);
    if (!guard(mapped, length, input)) {
      ::munmap(mapped, length);
      cannot_read(name, ENOMEM);
    }
    std::shared_ptr<const void> hold(mapped, [length](const void* memory) {
      unguard(memory);
      ::munmap(const_cast<void*>(memory), length);
    });
    return {ByteView(static_cast<const std::uint8_t*>(mapped) + lead, size), std::move(hold)};
  };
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
  if (size >= MAPPED_INPUT) input.map_at = mapped_pieces(std::move(file), start, name);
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
  return file_input(std::move(file), from, size > from ? size - from : 0, name);
}

}  // namespace

void refuse_inputs_cut_short() {
  const int input = input_cut_short;
  if (input >= 0) shrank(guarded_names[static_cast<std::size_t>(input)]);
}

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
