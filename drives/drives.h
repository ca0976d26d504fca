// Finding the drives of boards whose UF2 bootloader is waiting, and reading
// each board's identifier from the drive's information file.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace uf2kit {

// Appended to a drive path to name the drive's information file.
inline constexpr std::string_view INFO_FILE = "/INFO_UF2.TXT";

// Discovery could not run (on Windows: the disk query failed).
class DriveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bootloader drives attached now, in discovery order: on Windows the
// removable FAT disks, elsewhere the entries of the platform's mount root.
// Every path returned holds the information file.
std::vector<std::string> get_drives();

// The entries of `root` that hold the information file, in listing order.
// A root that cannot be listed gives none.
std::vector<std::string> drives_under(const std::string& root);

// True when `drive` followed by INFO_FILE is a regular file (links followed).
bool has_info_file(const std::string& drive);

// The text after the first "Board-ID: " in the drive's information file, up
// to CR, LF or the end, untrimmed. Empty when the file cannot be read or has
// no such field.
std::string board_id(const std::string& drive);

// The same, from the information file's text.
std::string board_id_in(std::string_view info_text);

// One line per drive: the path, a space and the board identifier.
void list_drives(std::ostream& out, const std::vector<std::string>& drives);

}  // namespace uf2kit
