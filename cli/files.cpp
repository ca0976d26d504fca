#include "cli/files.h"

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
// buffer: the handler may only touch what is already in place.
char pending_temporary[4096];

extern "C" void on_terminating_signal(int signal_number) {
  if (pending_temporary[0] != '\0') unlink(pending_temporary);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

class PendingTemporary {
 public:
  explicit PendingTemporary(const std::string& path) : path_(path) {
    if (path.size() < sizeof pending_temporary) std::memcpy(pending_temporary, path.c_str(), path.size() + 1);
  }
  ~PendingTemporary() {
    pending_temporary[0] = '\0';
    if (!committed_) std::remove(path_.c_str());
  }
  void committed() {
    pending_temporary[0] = '\0';
    committed_ = true;
  }

 private:
  std::string path_;
  bool committed_ = false;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& reason) {
  throw FileError(what + " " + path + ": " + reason);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error_number) {
  fail(what, path, std::string(std::strerror(error_number)));
}

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::error_code& error) {
  fail(what, path, error.message());
}

// Writes all of `data` to an already opened stream and closes it, reporting
// the first failure (a short write, a failed flush, a failed close).
void write_and_close(std::FILE* file, const std::string& path, ByteView data) {
  const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
  const int write_error = errno;
  const bool flushed = written && std::fflush(file) == 0;
  const int flush_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) fail("Cannot write", path, write_error ? write_error : EIO);
  if (!flushed) fail("Cannot write", path, flush_error ? flush_error : EIO);
  if (!closed) fail("Cannot write", path, errno ? errno : EIO);
}

std::string temporary_name_beside(const fs::path& target) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(entropy)];
  fs::path temporary = target;
  temporary.replace_filename("." + target.filename().string() + "." + suffix + ".tmp");
  return temporary.string();
}

}  // namespace

Bytes read_file(const std::string& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) fail("Cannot read", path, EISDIR);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) fail("Cannot read", path, errno);

  Bytes content;
  const auto size = fs::file_size(path, error);
  if (!error) content.reserve(size);
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    content.insert(content.end(), chunk, chunk + got);
    if (got < sizeof chunk) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int read_error = errno;
  std::fclose(file);
  if (failed) fail("Cannot read", path, read_error ? read_error : EIO);
  return content;
}

void write_in_place(const std::string& path, ByteView data) {
  std::error_code error;
  if (fs::is_directory(path, error)) fail("Cannot write", path, EISDIR);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("Cannot write", path, errno);
  write_and_close(file, path, data);
}

void replace_file(const std::string& path, ByteView data) {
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
  if (fs::exists(status) && !fs::is_regular_file(status)) return write_in_place(path, data);

  const std::string temporary = temporary_name_beside(target);
  PendingTemporary pending(temporary);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) fail("Cannot write", path, errno);
  write_and_close(file, path, data);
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
}

}  // namespace uf2kit
