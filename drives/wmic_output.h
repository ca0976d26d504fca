// What Windows' disk query prints, turned into candidate drives. Plain text
// handling, built and tested on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uf2kit {

// The query, exactly: the commas belong to the arguments.
inline const std::vector<std::wstring> WMIC_ARGUMENTS = {
    L"wmic",      L"PATH",        L"Win32_LogicalDisk", L"get",
    L"DeviceID,", L"VolumeName,", L"FileSystem,",       L"DriveType"};

// The captured output as 8-bit text. UTF-16LE becomes UTF-8: output that
// starts with its byte-order mark, or whose whole first line has UTF-16LE's
// pattern (a NUL after every ASCII character, none in their place). Anything
// else is taken byte for byte, NUL bytes and all (a UTF-8 byte-order mark is
// dropped).
std::string decode_wmic_output(std::string_view captured);

// The device IDs of the rows that report a removable disk (drive type "2")
// with the file system exactly "FAT", in output order. Rows end at CR LF, LF
// or a CR alone. The first row that is not blank is the header: a column
// runs from the first character of its name there (DeviceID, DriveType,
// FileSystem, in any letter case) to the first of the next name, and each
// value is what a row holds in that span, white space around it removed. So
// an empty FileSystem column stays empty even when the volume name beside it
// is "FAT", and a row that ends after "FAT" still reports FAT. Positions are
// counted in characters of the UTF-8 text (a byte that starts no UTF-8
// character counts as one), so a name beyond ASCII in any column leaves the
// others in place.
// Nothing when the text is no answer to the query: empty, no header naming
// the three columns (wine's wmic prints only DeviceId; an error message), or
// no row under the header.
std::optional<std::vector<std::string>> removable_fat_disks(std::string_view text);

// One argument quoted so that the Windows command-line parser gives it back
// unchanged.
std::wstring quote_windows_argument(const std::wstring& argument);

// The arguments quoted and joined by single spaces.
std::wstring windows_command_line(const std::vector<std::wstring>& arguments);

}  // namespace uf2kit
