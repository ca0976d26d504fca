// A test that runs the built binary in a fresh directory of its own, by
// default as a user who owns no bootloader drives. POSIX only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace uf2kit::test {

// A user name of this process's own, with no directory under /media.
std::string user_without_drives();

class BinaryTest : public ::testing::Test {
 protected:
  // Runs in the test's directory as `user`, whose drives would be under /media/<user>.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const;

  std::filesystem::path file(const std::string& name) const { return dir / name; }

  // The names in the test's directory, sorted: shows that nothing else was written.
  std::vector<std::string> entries() const { return test::entries(dir.path()); }

  TempDir dir;
  std::string user = user_without_drives();
};

}  // namespace uf2kit::test
