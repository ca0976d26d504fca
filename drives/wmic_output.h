// What Windows' disk query prints, turned into candidate drives. Plain text
// handling, built and tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace uf2kit {

// The query, exactly: the commas belong to the arguments.
inline const std::vector<std::wstring> WMIC_ARGUMENTS = {
    L"wmic",      L"PATH",        L"Win32_LogicalDisk", L"get",
    L"DeviceID,", L"VolumeName,", L"FileSystem,",       L"DriveType"};

// The captured output as 8-bit text. UTF-16LE, with or without a byte-order
// mark, becomes UTF-8; anything else is taken byte for byte (a UTF-8
// byte-order mark is dropped).
std::string decode_wmic_output(std::string_view captured);

// The device IDs of the lines that report a removable disk (drive type "2")
// with the file system exactly "FAT", in output order. The first line that is
// not blank is the header: a column runs from the first character of its
// name there (DeviceID, DriveType, FileSystem, in any letter case) to the
// first of the next name, and each value is what a line holds in that span,
// white space around it (the CR at the line's end too) removed. So an empty
// FileSystem column stays empty even when the volume name beside it is
// "FAT", and a line that ends after "FAT" still reports FAT. Positions are
// counted in bytes: wmic orders the columns by name, so the only one that
// may hold text beyond ASCII, VolumeName, comes after the three read. Text
// whose header lacks one of the three names gives no disks.
std::vector<std::string> removable_fat_disks(std::string_view text);

// One argument quoted so that the Windows command-line parser gives it back
// unchanged.
std::wstring quote_windows_argument(const std::wstring& argument);

// The arguments quoted and joined by single spaces.
std::wstring windows_command_line(const std::vector<std::wstring>& arguments);

}  // namespace uf2kit
