/*
 * Starts the built program in the test's directory, with a default user name made from the process
 * id.
 */
#include "tests/support/binary_test.h"

#include <unistd.h>

namespace uf2kit::test {

std::string user_without_drives() { return "uf2kit-nobody-" + std::to_string(getpid()); }

RunResult BinaryTest::run(const std::vector<std::string>& args, RunOptions options) const {
  options.cwd = dir.path();
  // try_emplace leaves a USER that the test itself put in the options.
  options.env.try_emplace("USER", user);
  return run_uf2kit(args, options);
}

}  // namespace uf2kit::test
