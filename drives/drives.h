// The drives library's own view: the public interface plus the pieces that
// discovery is built from, exposed for tests and for the command line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "drives/file_start.h"
#include <uf2kit/drives.h>

namespace uf2kit {

// How much of an information file is read. A real one is a few hundred bytes.
inline constexpr std::size_t INFO_FILE_LIMIT = 4096;

// Where a Linux desktop mounts the volumes of `user`: `media` + "/" + user
// when that is a directory, else `media` itself (also for no user, an empty
// one, or one that is no single path component such as ".." or "a/b"). A
// name that ends in slashes ("dev/") stands for the name without them.
std::string user_mount_root(const std::string& media, const char* user);

// The mount roots of a Linux system below `top` ("" for the real ones), in
// search order: user_mount_root(top + "/media", user); then
// top + "/run/media/" + user when a directory; and when `user` is "root" or
// no user, and `sudo_user` names one, that user's directories
// top + "/media/" + sudo_user and top + "/run/media/" + sudo_user when they
// are directories. No root appears twice.
std::vector<std::string> linux_mount_roots(const std::string& top, const char* user,
                                           const char* sudo_user);

// The entries of `root` that hold the information file, in listing order,
// each named `root` + "/" + the entry's name (no second "/" when `root` ends
// with one). A root that cannot be listed gives none.
std::vector<std::string> drives_under(const std::string& root);

// The drives under each root in turn, each volume once: a drive that leads
// to the same directory (same device and inode, links followed) as one found
// under an earlier root is left out. Within one root every entry counts.
std::vector<std::string> drives_under_roots(const std::vector<std::string>& roots);

// The paths, in their order, that lead to none of the directories that
// `earlier` lead to. A path that cannot be examined is kept.
std::vector<std::string> not_reachable_from(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& earlier);

// The candidates that hold the information file, in their order.
std::vector<std::string> with_info_file(const std::vector<std::string>& candidates);

// The board identifier from the information file's text (see board_id).
std::string board_id_in(std::string_view info_text);

// The board identifier from the start of an information file: only its
// complete lines when the file goes on past them.
std::string board_id_in_start(const FileStart& start);

// A drive's files as flashing and listing read them, from where the drive
// is: a mounted directory, or the FAT volume on a block device. Which of
// the two a path is, is told here alone, once, when the drive is taken.
struct DriveFiles {
  bool volume = false;                      // a block device's volume, written sector by sector
  std::function<bool()> present;            // the information file is a file there now
  std::function<std::string()> board_id;    // see board_id
  std::function<BoardFlash()> board_flash;  // see board_flash
};
DriveFiles drive_files(const std::string& path);

// check_flash_target for the file at `path`: DriveError when it exists and
// is no regular file.
void check_flash_file(const std::string& path);

// The part of a file's start that board_id may search: all of it when the
// file ended within INFO_FILE_LIMIT bytes, else only its complete lines (up
// to the last CR or LF), so that an identifier cut off at the limit is not
// taken for a shorter one.
std::string_view complete_lines(std::string_view start, bool file_ended);

// What the first 512 bytes of a CURRENT_FILE say (see board_flash); fewer
// bytes say nothing.
BoardFlash board_flash_in(std::string_view first_block);

// Throws DriveError for a flash file at `path` that is of kind `type`, no
// regular file: "Not writing PATH: it is a symbolic link, not a regular file".
[[noreturn]] void refuse_flash_file(const std::string& path, std::filesystem::file_type type);

// `text` as it may reach a terminal: each control character (below 0x20,
// DEL, and the C1 controls U+0080 to U+009F as UTF-8 writes them) is
// written as \x and two hexadecimal digits, as in \x1b; the rest stays as
// it is. For board identifiers and names read from a volume,
// which could otherwise carry escape sequences to the user's terminal.
std::string printable(std::string_view text);

// One line per drive: the path, a space and the board identifier, each
// printable.
void list_drives(std::ostream& out, const std::vector<std::string>& drives);

}  // namespace uf2kit
