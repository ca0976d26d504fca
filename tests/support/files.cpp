/*
 * Gives tests real files to work on: a directory that lives as long as its TempDir object, and
 * helpers that move whole files between disk and memory. The write and read helpers throw when the
 * stream reports a failure, so a test stops there instead of comparing wrong bytes. Text goes
 * through the binary writer, so its line ends reach the disk unchanged.
 */
#include "tests/support/files.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace uf2kit::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("uf2kit-test-" + std::to_string(entropy()));
    // Returns false when the directory already exists, so a name taken by another run leads to a
    // new number, not to a shared directory.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Read-only directories made by a test must not stop the clean-up.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // A directory gets its permissions while the iterator stands on it, before increment tries to
  // step down into it.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_bytes(const fs::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text) {
  write_bytes(path, bytes_of(text));
}

Bytes read_bytes(const fs::path& path) {
  // Opening at the end lets tellg give the size, so the buffer is allocated once before seeking
  // back.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Bytes data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return data;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // The iteration order of a directory is unspecified; sorting makes the result comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace uf2kit::test
