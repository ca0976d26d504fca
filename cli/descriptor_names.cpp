/*
 * Recognises paths that name an already numbered descriptor by their spelling alone, without
 * opening anything or following links; other paths, and every path on Windows, give no number.
 */
#include <charconv>
#include <string_view>

#include "cli/files.h"

namespace uf2kit {

std::optional<int> descriptor_named_by(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string_view number = path;
  if (number.starts_with("/dev/fd/"))
    number.remove_prefix(8);
  else if (number.starts_with("/proc/self/fd/"))
    number.remove_prefix(14);
  else
    return std::nullopt;
  // As the system reads these names: decimal digits, no sign, no leading 0.
  if (number.empty() || (number.size() > 1 && number.front() == '0')) return std::nullopt;
  int fd = -1;
  // "/dev/fd/12" gives 12; "3x" stops short of the end, and a number too large for int sets the
  // error.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (error != std::errc() || end != number.data() + number.size() || fd < 0) return std::nullopt;
  return fd;
#endif
}

// An empty optional never equals 1, so ordinary paths give false.
bool names_standard_output(const std::string& path) { return descriptor_named_by(path) == 1; }

}  // namespace uf2kit
