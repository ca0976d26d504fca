// Finding the drives of boards whose UF2 bootloader is waiting, reading each
// board's identifier, and checking a drive before a UF2 file is written onto
// it. Everything is in namespace uf2kit; link uf2kit::drives.
//
// A drive path names the drive's root directory: a device ID such as "E:" on
// Windows, a mount directory such as "/media/dev/RPI-RP2" elsewhere. Files on
// a drive are named by appending INFO_FILE or FLASH_FILE to its path. On
// Linux a drive path may also name a block device, "/dev/sdb1" say, that
// holds a bootloader volume nothing mounted: its files are read from the
// volume itself, and flashing writes the UF2 blocks into its free sectors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace uf2kit {

// The information file that marks a bootloader drive and names its board.
inline constexpr std::string_view INFO_FILE = "/INFO_UF2.TXT";

// The file that flashes a board when UF2 bytes are written to it.
inline constexpr std::string_view FLASH_FILE = "/NEW.UF2";

// The board's flash as UF2 blocks, which many bootloaders show.
inline constexpr std::string_view CURRENT_FILE = "/CURRENT.UF2";

// Discovery could not run, or a drive's file is not what it must be. what()
// is the whole message a user should see.
class DriveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one discovery found, and where it looked.
struct DriveSearch {
  // The drives attached now, each holding the information file, in discovery
  // order. A volume reachable from two of the places is listed once, by its
  // path in the first.
  std::vector<std::string> drives;
  // Where discovery looked, in order, for a message such as "No drive found
  // in: " followed by them: the mount directories listed (Linux:
  // /media/$USER, else /media; then /run/media/$USER when it exists; as root
  // under sudo, also the invoking user's two; macOS: /Volumes), or on Windows
  // the query that answered, in words ("the removable FAT disks that wmic
  // reports", or "the removable FAT volumes that Windows lists, asked because
  // wmic ..." with the reason).
  std::vector<std::string> places;
  // On Linux, a line for each device that could hold an unmounted bootloader
  // volume but cannot be opened for reading: "Cannot look into PATH (REASON):
  // ..." with what to do. Worth telling when no drive is found.
  std::vector<std::string> unreadable = {};
  // On Linux, a line for each block device looked into for an unmounted
  // bootloader volume and passed over, in name order, saying why: "Not a
  // bootloader drive: PATH (no FAT volume)", "Not a bootloader drive: PATH
  // (no INFO_UF2.TXT there)", or its line in `unreadable`. A device that
  // holds the same volume as one found is not among them. Tells a user why
  // the board they see in the system's device list was not used.
  std::vector<std::string> passed_over = {};
};

// Looks for the bootloader drives attached now. On Linux the mount
// directories first, then the unmounted bootloader volumes of removable or
// USB block devices, each named /dev/NAME. On Windows the removable FAT
// disks that wmic reports, or, when wmic cannot be started, fails or gives no
// answer within 5 seconds (it is then ended), the removable FAT volumes that
// Windows lists. Throws DriveError only when no way of looking works.
DriveSearch search_drives();

// search_drives() for a caller that must be done by `deadline`, such as a
// wait for a drive: on Windows wmic is given no longer than until then (but
// at least a second, and never more than 5 seconds). Elsewhere the same as
// search_drives().
DriveSearch search_drives(std::chrono::steady_clock::time_point deadline);

// search_drives().drives.
std::vector<std::string> get_drives();

// True when the drive's information file is a regular file (links
// followed); any error makes it false.
bool has_info_file(const std::string& drive);

// The text after the first "Board-ID: " in the drive's information file, up
// to CR, LF or the end, untrimmed. Only the file's first 4 KiB are read, and
// a field cut off there is not taken. Empty when the file is no regular file,
// cannot be read or has no such field: nothing is made up.
std::string board_id(const std::string& drive);

// What a drive's CURRENT_FILE tells of the board: its first block carries
// the board's family ID (when its family flag is set) and the address where
// the board's flash, or the area it flashes, starts.
struct BoardFlash {
  std::optional<std::uint32_t> family_id;      // the block's family, when flagged
  std::optional<std::uint32_t> start_address;  // the block's target address
  bool operator==(const BoardFlash&) const = default;
};

// Reads only the first 512 bytes of the drive's CURRENT_FILE, when that is a
// regular file: a symbolic link is not followed and a FIFO or device never
// opened. Both fields are empty when there is no such file or its start is
// no UF2 block (both start magics and the end magic).
BoardFlash board_flash(const std::string& drive);

// True when the whole board identifier matches the pattern, in which `*`
// stands for any run of characters, `?` for any one character (a UTF-8
// character, whatever its length) and every other character for itself,
// letter case included.
bool board_id_matches(std::string_view pattern, std::string_view id);

// What flashing the drive writes: its FLASH_FILE, or for a block device the
// device itself.
std::string flash_target(const std::string& drive);

// Throws DriveError naming the path when the drive's FLASH_FILE exists and is
// not a regular file: a symbolic link (not followed), a directory, a FIFO, a
// device or a socket, or when it cannot be examined. A missing file or a
// regular one passes. Nothing is opened, so a FIFO cannot block.
void check_flash_target(const std::string& drive);

}  // namespace uf2kit
