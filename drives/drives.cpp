#include "drives/drives.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <system_error>

namespace uf2kit {

namespace fs = std::filesystem;

bool has_info_file(const std::string& drive) {
  std::error_code error;
  return fs::is_regular_file(fs::path(drive + std::string(INFO_FILE)), error);
}

std::vector<std::string> drives_under(const std::string& root) {
  std::vector<std::string> drives;
  std::error_code error;
  fs::directory_iterator entries(fs::path(root), error);
  if (error) return drives;
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    const std::string candidate = prefix + it->path().filename().string();
    if (has_info_file(candidate)) drives.push_back(candidate);
    if (error) break;
  }
  return drives;
}

std::string board_id(const std::string& drive) {
  std::ifstream file(drive + std::string(INFO_FILE), std::ios::binary);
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
  for (const std::string& drive : drives) out << drive << ' ' << board_id(drive) << '\n';
}

}  // namespace uf2kit
