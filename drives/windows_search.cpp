#include "drives/windows_search.h"

#include <algorithm>

#include "drives/wmic_output.h"
#include "formats/text_characters.h"

namespace uf2kit {

namespace {

// The roots in a buffer of NUL-ended strings, which ends at an empty one.
std::vector<std::wstring> roots_in(const std::wstring& buffer) {
  std::vector<std::wstring> roots;
  std::size_t begin = 0;
  while (begin < buffer.size() && buffer[begin] != L'\0') {
    std::size_t end = buffer.find(L'\0', begin);
    if (end == std::wstring::npos) end = buffer.size();
    roots.push_back(buffer.substr(begin, end - begin));
    begin = end + 1;
  }
  return roots;
}

// "E:\" becomes "E:", the form wmic reports; a root beyond ASCII, which no
// drive letter is, gives nothing.
std::optional<std::string> device_id(const std::wstring& root) {
  std::string id;
  for (const wchar_t c : root) {
    if (static_cast<unsigned long>(c) > 0x7F) return std::nullopt;
    id += static_cast<char>(c);
  }
  if (!id.empty() && id.back() == '\\') id.pop_back();
  return id;
}

bool is_removable_fat(const WindowsCalls& calls, const std::wstring& root) {
  if (calls.drive_type(root) != REMOVABLE_DRIVE_TYPE) return false;
  const std::optional<VolumeInformation> volume = calls.volume_information(root);
  return volume && volume->file_system == L"FAT";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_drive(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The removable FAT disks in wmic's answer. An answer that is no list of
// disks (empty output, error text, wine's wmic, which prints only the
// DeviceId column) fails as a wmic that cannot be run does.
std::vector<std::string> disks_wmic_reports(const WindowsCalls& calls,
                                            std::chrono::milliseconds wmic_time) {
  const std::string text = decode_wmic_output(calls.run_wmic(wmic_time));
  const std::optional<std::vector<std::string>> disks = removable_fat_disks(text);
  if (disks) return *disks;
  throw DriveError(trimmed(text).empty() ? "wmic printed nothing"
                                         : "wmic printed no list of disks");
}

}  // namespace

std::chrono::milliseconds wmic_time_limit(std::chrono::steady_clock::duration left) {
  const std::chrono::steady_clock::duration given =
      std::clamp<std::chrono::steady_clock::duration>(left, WMIC_SHORTEST_TIME, WMIC_TIME_LIMIT);
  return std::chrono::ceil<std::chrono::milliseconds>(given);
}

std::string wmic_gave_no_answer(std::chrono::milliseconds limit) {
  const long long tenths = (limit.count() + 50) / 100;
  const std::string seconds =
      std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
  return "wmic gave no answer within " + seconds + " s";
}

std::vector<std::string> one_per_letter(const std::vector<std::string>& drives) {
  std::vector<std::string> kept;
  for (const std::string& drive : drives) {
    const auto same = [&drive](const std::string& other) { return same_drive(other, drive); };
    if (std::none_of(kept.begin(), kept.end(), same)) kept.push_back(drive);
  }
  return kept;
}

std::vector<std::string> removable_fat_volumes(const WindowsCalls& calls) {
  std::vector<std::string> asked;
  std::vector<std::string> drives;
  for (const std::wstring& root : roots_in(calls.logical_drive_strings())) {
    const auto id = device_id(root);
    const auto same = [&id](const std::string& other) { return same_drive(other, *id); };
    // A letter listed twice is asked about once.
    if (!id || std::any_of(asked.begin(), asked.end(), same)) continue;
    asked.push_back(*id);
    if (is_removable_fat(calls, root)) drives.push_back(*id);
  }
  std::sort(drives.begin(), drives.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
  });
  return drives;
}

DriveSearch windows_candidates(const WindowsCalls& calls, std::chrono::milliseconds wmic_time) {
  try {
    return {one_per_letter(disks_wmic_reports(calls, wmic_time)),
            {"the removable FAT disks that wmic reports"}};
  } catch (const DriveError& wmic_failure) {
    // Newer Windows comes without wmic, a wmic may hang or answer with
    // something else: ask Windows itself, silently.
    try {
      return {removable_fat_volumes(calls),
              {"the removable FAT volumes that Windows lists, asked because " +
               std::string(wmic_failure.what())}};
    } catch (const DriveError& list_failure) {
      throw DriveError(
          std::string("Cannot look for drives: ") + wmic_failure.what() + ", and " +
          list_failure.what() +
          ". A drive named with -d DRIVE, such as -d E:, can still be listed or flashed.");
    }
  }
}

}  // namespace uf2kit
