// Runs a program with its standard input, output and error connected to
// pipes, as a shell pipeline connects them, feeding the input and collecting
// both outputs at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace uf2kit::test {

struct PipedRun {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  std::string standard_input;     // written to the pipe, which is then closed
  std::filesystem::path cwd;      // empty: the current directory
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
};

RunResult run_through_pipes(const PipedRun& run);

// The built uf2kit with `args`, given `standard_input`, in `cwd`.
RunResult run_uf2kit_through_pipes(const std::vector<std::string>& args,
                                   const std::string& standard_input,
                                   const std::filesystem::path& cwd = {});

}  // namespace uf2kit::test
