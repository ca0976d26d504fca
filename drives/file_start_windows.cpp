// The start of a file. Windows has no FIFOs or devices in a drive's
// directories, so a regular-file check and a bounded read suffice.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "drives/file_start.h"
#include "drives/native_path.h"

namespace uf2kit {

FileStart read_file_start(const std::string& path, std::size_t limit, Links links, End end) {
  std::error_code error;
  const std::filesystem::path native = native_path(path);
  const std::filesystem::file_status status = links == Links::follow
                                                  ? std::filesystem::status(native, error)
                                                  : std::filesystem::symlink_status(native, error);
  if (error || status.type() != std::filesystem::file_type::regular) return {};
  std::ifstream file(native, std::ios::binary);
  if (!file) return {};
  // One byte beyond the limit tells whether the file goes on.
  std::string bytes(end == End::tell ? limit + 1 : limit, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return {};
  const std::size_t got = static_cast<std::size_t>(file.gcount());
  const bool ended = end == End::tell ? got <= limit : got < limit;
  bytes.resize(ended ? got : limit);
  return {bytes, ended};
}

}  // namespace uf2kit
