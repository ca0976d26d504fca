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

// strace's -e argument that makes the Kth call of fsync or fdatasync fail
// with EIO and stops the program with SIGSTOP as that call returns, before
// the program sees the failure.
std::string failing_flush_injection(int failing);

// Waits until the strace log at `trace` shows the program that strace
// (process `wrapper`) runs stopped by an injected SIGSTOP (as
// failing_flush_injection injects it, or any inject=...:signal=SIGSTOP),
// then runs `meanwhile` and resumes the program. The wait ends on that line
// alone, not on a time a machine may need: the minute it may take at most
// only keeps a broken run from hanging. Returns false, without running
// `meanwhile`, when the program ended without stopping or the minute passed.
bool while_stopped_by_strace(const std::filesystem::path& trace, int wrapper,
                             const std::function<void()>& meanwhile);

}  // namespace uf2kit::test
