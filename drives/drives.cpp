#include "drives/drives.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <system_error>

#include "drives/native_path.h"

namespace uf2kit {

namespace fs = std::filesystem;

std::string user_mount_root(const std::string& media, const char* user) {
  if (user == nullptr || *user == '\0') return media;
  const std::string own = media + "/" + user;
  std::error_code error;
  return fs::is_directory(own, error) ? own : media;
}

bool has_info_file(const std::string& drive) {
  std::error_code error;
  return fs::is_regular_file(native_path(drive_file(drive, INFO_FILE.substr(1))), error);
}

std::vector<std::string> with_info_file(const std::vector<std::string>& candidates) {
  std::vector<std::string> drives;
  for (const std::string& candidate : candidates)
    if (has_info_file(candidate)) drives.push_back(candidate);
  return drives;
}

std::vector<std::string> drives_under(const std::string& root) {
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  std::vector<std::string> candidates;
  std::error_code error;
  // Listing order as the directory gives it: no sorting.
  for (fs::directory_iterator entry(root, error); !error && entry != fs::directory_iterator();
       entry.increment(error))
    candidates.push_back(prefix + entry->path().filename().string());
  return with_info_file(candidates);
}

std::string board_id(const std::string& drive) {
  std::ifstream file(native_path(drive_file(drive, INFO_FILE.substr(1))), std::ios::binary);
  if (!file) return {};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return board_id_in(text);
}

std::string board_id_in(std::string_view text) {
  static constexpr std::string_view FIELD = "Board-ID: ";
  const std::size_t at = text.find(FIELD);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + FIELD.size();
  const std::size_t end = text.find_first_of("\r\n", begin);
  return std::string(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

void list_drives(std::ostream& out, const std::vector<std::string>& drives) {
  for (const std::string& drive : drives) {
    // The identifier is read before any of the line is printed.
    const std::string id = board_id(drive);
    out << drive << ' ' << id << '\n';
  }
}

}  // namespace uf2kit
