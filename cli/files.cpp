#include "cli/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#define unlink _unlink
#else
#include <unistd.h>
#endif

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
  std::raise(signal_number);  // delivered as soon as the handler returns: the run ends as it would have
}

class PendingTemporary {
 public:
  explicit PendingTemporary(const std::string& path) : path_(path) {
    if (path.size() < sizeof pending_temporary) {
      std::memcpy(pending_temporary, path.c_str(), path.size() + 1);
      temporary_armed = 1;
    }
  }
  ~PendingTemporary() {
    if (!committed_) std::remove(path_.c_str());
    temporary_armed = 0;  // only now: a signal before the removal must still find the name
  }
  void committed() {
    temporary_armed = 0;
    committed_ = true;
  }

 private:
  std::string path_;
  bool committed_ = false;
};

// Never opens a file that appeared under the temporary name meanwhile, where
// the C library can say so.
#ifdef _WIN32
constexpr const char* EXCLUSIVE_WRITE = "wb";
#else
constexpr const char* EXCLUSIVE_WRITE = "wbx";
#endif

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& reason) {
  throw FileError(what + " " + path + ": " + reason);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error_number) {
  fail(what, path, std::string(std::strerror(error_number)));
}

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::error_code& error) {
  fail(what, path, error.message());
}

// An output stream that reports the first failure (a short write, a failed
// flush, a failed close) as FileError naming `path`, and closes itself
// whatever happens.
class OutputFile {
 public:
  OutputFile(std::FILE* file, const std::string& path) : file_(file), path_(path) {
    // The pieces are large: each goes to the file in one system call.
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  ByteSink sink() {
    return [this](ByteView piece) {
      if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size())
        fail("Cannot write", path_, errno ? errno : EIO);
    };
  }

  void close() {
    const bool flushed = std::fflush(file_) == 0;
    const int flush_error = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed) fail("Cannot write", path_, flush_error ? flush_error : EIO);
    if (!closed) fail("Cannot write", path_, errno ? errno : EIO);
  }

 private:
  std::FILE* file_;
  std::string path_;
};

std::string temporary_name_beside(const fs::path& target) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(entropy)];
  fs::path temporary = target;
  std::string name = ".";
  name.append(target.filename().string()).append(".").append(suffix).append(".tmp");
  temporary.replace_filename(name);
  return temporary.string();
}

}  // namespace

Bytes read_file(const std::string& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) fail("Cannot read", path, EISDIR);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) fail("Cannot read", path, errno);
  std::setvbuf(file, nullptr, _IONBF, 0);  // large reads go straight into the buffer below

  // The file's size is known up front for a regular file: read it in one go,
  // straight into place. Anything further (a file still growing, a pipe with
  // no size) is read on in chunks that grow with what has arrived.
  Bytes content;
  const auto size = fs::file_size(path, error);
  std::size_t wanted = !error && size > 0 ? static_cast<std::size_t>(size) : 65536;
  std::size_t filled = 0;
  bool failed = false;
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
    wanted = std::max<std::size_t>(65536, filled);
  }
  const int read_error = errno;
  std::fclose(file);
  if (failed) fail("Cannot read", path, read_error ? read_error : EIO);
  content.resize(filled);
  return content;
}

void write_in_place(const std::string& path, const Producer& produce) {
  std::error_code error;
  if (fs::is_directory(path, error)) fail("Cannot write", path, EISDIR);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("Cannot write", path, errno);
  OutputFile output(file, path);
  errno = 0;
  produce(output.sink());
  output.close();
}

void replace_file(const std::string& path, const Producer& produce) {
  std::error_code error;
  const fs::file_status link_status = fs::symlink_status(path, error);
  fs::path target = path;
  if (fs::is_symlink(link_status)) {
    // Replace what the link points to, and keep the link.
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) fail("Cannot write", path, error);
    target = resolved;
  }
  const fs::file_status status = fs::status(target, error);
  if (fs::is_directory(status)) fail("Cannot write", path, EISDIR);
  if (fs::exists(status) && !fs::is_regular_file(status)) return write_in_place(path, produce);

  const std::string temporary = temporary_name_beside(target);
  PendingTemporary pending(temporary);
  std::FILE* file = std::fopen(temporary.c_str(), EXCLUSIVE_WRITE);
  if (file == nullptr) fail("Cannot write", path, errno);
  OutputFile output(file, path);
  errno = 0;
  produce(output.sink());
  output.close();
  if (fs::exists(status)) {
    // Keep the replaced file's permissions.
    fs::permissions(temporary, status.permissions(), error);
  }
  fs::rename(temporary, target, error);
  if (error) fail("Cannot write", path, error);
  pending.committed();
}

void remove_temporary_file_on_signal() {
  std::signal(SIGINT, on_terminating_signal);
  std::signal(SIGTERM, on_terminating_signal);
#ifndef _WIN32
  std::signal(SIGHUP, on_terminating_signal);   // the terminal went away
  std::signal(SIGQUIT, on_terminating_signal);
  std::signal(SIGPIPE, on_terminating_signal);  // standard output closed by a reader
  // Over the file size limit a write fails with EFBIG, reported like any
  // other write failure, instead of the process being killed mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace uf2kit
