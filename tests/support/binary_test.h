// A test that runs the built binary in a fresh directory of its own, as a
// user who owns no bootloader drives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace uf2kit::testing {

// A deterministic image whose bytes differ from page to page.
Bytes sample_image(std::size_t n);

class BinaryTest : public ::testing::Test {
 protected:
  // Runs in the test's directory, with a USER that has no /media directory.
  RunResult run(const std::vector<std::string>& args) const;

  std::filesystem::path file(const std::string& name) const { return dir / name; }

  // The names in the test's directory, sorted: shows that nothing else was written.
  std::vector<std::string> entries() const;

  TempDir dir;
};

}  // namespace uf2kit::testing
