// Bootloader volumes that nothing mounted, reached through their block
// devices (Linux): looking into one, reading its board's files, and writing
// UF2 blocks into its free sectors. Elsewhere no path is a block device here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drives/file_start.h"
#include "drives/flushed_pieces.h"
#include <uf2kit/drives.h>

namespace uf2kit {

// The 8.3 name of the information file as its directory entry holds it.
inline constexpr std::string_view INFO_SHORT_NAME = "INFO_UF2TXT";
inline constexpr std::string_view CURRENT_SHORT_NAME = "CURRENT UF2";

// True on Linux when `path` names a block device (links followed).
bool is_block_device(const std::string& path);

// What looking into a device (or an image file) found.
struct VolumeLook {
  bool opened = false;      // it could be opened for reading
  std::string error;        // why not, when it could not
  bool bootloader = false;  // a FAT volume whose root directory has the information file
};

// Opens `path` for reading and looks for a FAT volume with 512-byte sectors
// from its first sector whose root directory has INFO_UF2.TXT as a file.
// Nothing is written.
VolumeLook look_into_volume(const std::string& path);

// Up to `limit` bytes from the start of the file `short_name` in the root
// directory of the bootloader volume at `path`; nothing when there is no
// such volume or file, or it cannot be read.
std::optional<FileStart> volume_file_start(const std::string& path, std::string_view short_name,
                                           std::size_t limit);

// "Cannot look into PATH (REASON): if it is a board in bootloader mode, ..."
std::string unreadable_device_hint(const std::string& path, const std::string& reason);

// The hint when `path` is a block device that cannot be opened for reading.
std::optional<std::string> unreadable_block_device(const std::string& path);

// Writes the UF2 bytes into the bootloader volume at `path`, one 512-byte
// block per sector (a last partial block padded with zero bytes), into the
// sectors of the clusters that the first FAT marks free, in ascending order
// from the first free cluster. The blocks go in pieces of
// FLUSHED_PIECE_SIZE bytes, each flushed to the device (fdatasync) before
// `flushed` is told and the next is written. The device is opened with
// O_EXCL, so the kernel refuses it while it is mounted or in use; a loop
// device whose file is in use through another loop device is refused ("Not
// writing PATH: the same file is in use through /dev/loopN"). Nothing else
// on the volume is written. Returns how the write ended: no longer a
// bootloader volume when opened (nothing written), or with the last piece's
// flush or the close failed. Throws DriveError before anything is written
// when the device cannot be opened, has fewer free sectors than there are
// blocks, or its FAT copies, directories or reserved sectors do not let
// those sectors be written ("Not writing PATH: " and the reason
// refusal_to_write gives), and when a piece's write, or the flush of any
// piece but the last, fails.
WriteResult write_volume(const std::string& path, std::string_view uf2,
                         const PieceFlushed& flushed);

}  // namespace uf2kit
