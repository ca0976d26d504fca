// Files for the tests: a temporary directory of their own, whole files
// written and read back, and what a directory holds. Portable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <uf2kit/bytes.h>

namespace uf2kit::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it, read-only directories included.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, ByteView data);
void write_text(const std::filesystem::path& path, const std::string& text);
Bytes read_bytes(const std::filesystem::path& path);

// The names in `dir`, sorted: shows that nothing else was written there.
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace uf2kit::test
