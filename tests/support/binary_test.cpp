#include "tests/support/binary_test.h"

#include <unistd.h>

#include <algorithm>

namespace uf2kit::testing {

Bytes sample_image(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5 + (i >> 8));
  return data;
}

RunResult BinaryTest::run(const std::vector<std::string>& args) const {
  RunOptions options;
  options.cwd = dir.path();
  options.env["USER"] = "uf2kit-nobody-" + std::to_string(getpid());
  return run_uf2kit(args, options);
}

std::vector<std::string> BinaryTest::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace uf2kit::testing
