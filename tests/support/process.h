// Runs the built uf2kit binary as a user would, capturing what it prints.
// POSIX only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace uf2kit::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::filesystem::path cwd;                              // empty: the current directory
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  // Address-space limit of the child in bytes (RLIMIT_AS), as `ulimit -v` sets it.
  std::optional<std::uint64_t> address_space_limit;
  // Called with the child's process ID once it has started, before waiting
  // for it: to watch it or send it a signal.
  std::function<void(int pid)> while_running;
  // Standard error is a pseudo-terminal (raw: no line ends translated)
  // instead of a file; what reaches it is `err`.
  bool error_on_terminal = false;
  // A program the binary is run under, with its arguments ("strace", "-o",
  // ...), looked up in PATH: the binary and `args` follow them.
  std::vector<std::string> wrapper;
};

// The path of the binary under test (from the UF2KIT_BINARY definition).
std::string uf2kit_binary();

// The lines of `text` that contain `part`, in order, each with its line end.
std::string lines_with(const std::string& text, const std::string& part);

RunResult run_uf2kit(const std::vector<std::string>& args, const RunOptions& options = {});

// Waits, up to 1 s, until the strace log at `trace` shows `flushes` calls of
// fsync or fdatasync and, after the last of them, a write (write or pwrite64)
// to a descriptor other than standard output and error: the piece after
// those flushes is on its way to its own flush.
void await_piece_written(const std::filesystem::path& trace, int flushes);

}  // namespace uf2kit::test
