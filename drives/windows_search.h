// How drives are found on Windows: wmic first, Windows' own list of volumes
// when wmic fails. The system calls come in as functions, so that the choice
// between the two ways, the filter and the order are built and tested on
// every platform with recorded answers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/drives.h>

namespace uf2kit {

// The drive type that GetDriveTypeW gives a removable disk (DRIVE_REMOVABLE).
inline constexpr unsigned REMOVABLE_DRIVE_TYPE = 2;

// How long wmic may take to answer. After that it is ended and Windows' own
// list of volumes answers instead, as when wmic fails: a wmic that hangs
// never holds a run.
inline constexpr std::chrono::seconds WMIC_TIME_LIMIT{5};

// The least time wmic is given, also when the caller's deadline (a wait's
// end) is nearer or has passed: enough for a wmic that works to answer the
// look made when a wait's time is up.
inline constexpr std::chrono::seconds WMIC_SHORTEST_TIME{1};

// The time wmic is given when `left` remains until the caller's deadline:
// `left`, but no more than WMIC_TIME_LIMIT and no less than
// WMIC_SHORTEST_TIME.
std::chrono::milliseconds wmic_time_limit(std::chrono::steady_clock::duration left);

// Why wmic's answer was not used when it did not end within `limit`:
// "wmic gave no answer within 5 s", the seconds to one decimal where needed.
std::string wmic_gave_no_answer(std::chrono::milliseconds limit);

// What GetVolumeInformationW tells about a volume.
struct VolumeInformation {
  std::wstring name;         // the volume label, often empty
  std::wstring file_system;  // such as L"FAT", L"FAT32" or L"NTFS"
};

// The calls that discovery makes, each answering as the system does.
struct WindowsCalls {
  // wmic's standard output (its error stream is the program's). Throws
  // DriveError, completing "wmic ...", when it cannot be started, ends with
  // a non-zero status, or has not ended within the time given, when it is
  // ended (the reason is wmic_gave_no_answer).
  std::function<std::string(std::chrono::milliseconds time_given)> run_wmic;
  // GetLogicalDriveStringsW: roots such as L"E:\\", each followed by a NUL.
  // Throws DriveError, a whole clause, when the list cannot be had.
  std::function<std::wstring()> logical_drive_strings;
  // GetDriveTypeW for a root.
  std::function<unsigned(const std::wstring& root)> drive_type;
  // GetVolumeInformationW for a root, or nothing when it fails, as for a
  // card reader with no card in it.
  std::function<std::optional<VolumeInformation>(const std::wstring& root)> volume_information;
};

// The drives in their order, each drive letter once: a device ID that was
// already there in any letter case ("e:" after "E:") is left out.
std::vector<std::string> one_per_letter(const std::vector<std::string>& drives);

// The device IDs ("E:") of the removable drives whose file system is exactly
// "FAT", in letter order, each once. Only removable drives are asked for their volume
// information, so no other drive is touched. Throws what
// logical_drive_strings throws.
std::vector<std::string> removable_fat_volumes(const WindowsCalls& calls);

// The candidate drives, not yet checked for the information file, each once
// (one_per_letter), and where they came from: the removable FAT disks that
// wmic reports within `wmic_time`, or, when wmic fails, does not answer in
// that time or answers with no list of disks ("wmic printed nothing", "wmic
// printed no list of disks"), removable_fat_volumes. When both fail, the DriveError says what
// was tried and that a drive named with -d can still be used.
DriveSearch windows_candidates(const WindowsCalls& calls, std::chrono::milliseconds wmic_time);

}  // namespace uf2kit
