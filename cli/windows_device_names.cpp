/*
 * Decides from a path's text alone whether its last component names a device. windows_file_name
 * first lets prefixed paths and a bare NUL or CON through, then cuts out the last component, trims
 * it and tests the part before its first dot or colon. What follows that part decides between a
 * literal file and the device alone.
 */
#include "cli/windows_device_names.h"

#include <algorithm>
#include <array>

namespace uf2kit {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_device_name(std::string_view name) {
  constexpr std::array<std::string_view, 6> WHOLE = {"CON", "PRN",    "AUX",
                                                     "NUL", "CONIN$", "CONOUT$"};
  const std::string name_upper = upper(name);
  if (std::find(WHOLE.begin(), WHOLE.end(), name_upper) != WHOLE.end()) return true;
  if (!name_upper.starts_with("COM") && !name_upper.starts_with("LPT")) return false;
  // An empty rest ("COM") or two digits ("COM10") is no device name here.
  const std::string_view number = std::string_view(name).substr(3);
  // A digit, or a superscript 1, 2 or 3 in UTF-8.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" ||
         number == "\u00b2" || number == "\u00b3";
}

std::string_view without_end(std::string_view text, std::string_view dropped) {
  const std::size_t last = text.find_last_not_of(dropped);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool starts_with_any(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [path](std::string_view prefix) { return path.starts_with(prefix); });
}

}  // namespace

WindowsFileName windows_file_name(std::string_view path) {
  if (starts_with_any(path, {"\\\\?\\", "\\\\.\\", "//?/", "//./", "\\??\\"})) return {};
  const std::string whole = upper(path);
  if (whole == "NUL" || whole == "CON") return {};

  // The last component: after the last separator, or after a drive's "X:".
  std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) {
    ++cut;
  } else {
    cut = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  }
  const std::string_view file = without_end(path.substr(cut), ". ");
  // For "dir\com1 .uf2. ", file is "com1 .uf2", base_end is 5 and device is "com1". With no dot or
  // colon, min turns npos into the full length.
  const std::size_t base_end = std::min(file.find_first_of(".:"), file.size());
  const std::string_view device = without_end(file.substr(0, base_end), " ");
  if (!is_device_name(device)) return {};
  // Trailing dots are already trimmed, so a dot here has an extension after it.
  if (base_end == file.size() || file[base_end] == ':')
    return {WindowsFileName::Kind::device_only, std::string(device), {}, {}};
  return {WindowsFileName::Kind::literal_file, std::string(device),
          std::string(path.substr(0, cut)), std::string(file)};
}

}  // namespace uf2kit
