// How drives are found on Windows: wmic first, Windows' own list of volumes
// when wmic fails. The system calls come in as functions, so that the choice
// between the two ways, the filter and the order are built and tested on
// every platform with recorded answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/drives.h>

namespace uf2kit {

// The drive type that GetDriveTypeW gives a removable disk (DRIVE_REMOVABLE).
inline constexpr unsigned REMOVABLE_DRIVE_TYPE = 2;

// What GetVolumeInformationW tells about a volume.
struct VolumeInformation {
  std::wstring name;         // the volume label, often empty
  std::wstring file_system;  // such as L"FAT", L"FAT32" or L"NTFS"
};

// The calls that discovery makes, each answering as the system does.
struct WindowsCalls {
  // wmic's standard output (its error stream is the program's). Throws
  // DriveError, completing "wmic ...", when it cannot be started or ends with
  // a non-zero status.
  std::function<std::string()> run_wmic;
  // GetLogicalDriveStringsW: roots such as L"E:\\", each followed by a NUL.
  // Throws DriveError, a whole clause, when the list cannot be had.
  std::function<std::wstring()> logical_drive_strings;
  // GetDriveTypeW for a root.
  std::function<unsigned(const std::wstring& root)> drive_type;
  // GetVolumeInformationW for a root, or nothing when it fails, as for a
  // card reader with no card in it.
  std::function<std::optional<VolumeInformation>(const std::wstring& root)> volume_information;
};

// The device IDs ("E:") of the removable drives whose file system is exactly
// "FAT", in letter order. Only removable drives are asked for their volume
// information, so no other drive is touched. Throws what
// logical_drive_strings throws.
std::vector<std::string> removable_fat_volumes(const WindowsCalls& calls);

// The candidate drives, not yet checked for the information file, and where
// they came from: the removable FAT disks that wmic reports, or, when wmic
// fails, removable_fat_volumes. When both fail, the DriveError says what was
// tried and that a drive named with -d can still be used.
DriveSearch windows_candidates(const WindowsCalls& calls);

}  // namespace uf2kit
