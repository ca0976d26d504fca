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
// Every path returned holds the information file. Throws DriveError when the
// disks cannot be queried.
std::vector<std::string> get_drives();

// Where a Linux desktop mounts the volumes of `user`: `media` + "/" + user
// when that is a directory, else `media` itself (also for no user or an
// empty one).
std::string user_mount_root(const std::string& media, const char* user);

// The entries of `root` that hold the information file, in listing order,
// each named `root` + "/" + the entry's name (no second "/" when `root` ends
// with one). A root that cannot be listed gives none.
std::vector<std::string> drives_under(const std::string& root);

// The candidates that hold the information file, in their order.
std::vector<std::string> with_info_file(const std::vector<std::string>& candidates);

// True when `drive` followed by INFO_FILE is a regular file (links followed);
// any error makes it false.
bool has_info_file(const std::string& drive);

// The text after the first "Board-ID: " in the drive's information file, up
// to CR, LF or the end, untrimmed. Empty when the file cannot be read or has
// no such field: nothing is made up.
std::string board_id(const std::string& drive);

// The same, from the information file's text.
std::string board_id_in(std::string_view info_text);

// One line per drive: the path, a space and the board identifier.
void list_drives(std::ostream& out, const std::vector<std::string>& drives);

}  // namespace uf2kit
