// Writing the image onto each chosen drive, then, when asked, waiting for the
// boards to restart into it: the two steps after the drives are chosen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/files.h"
#include <uf2kit/bytes.h>
#include <uf2kit/drives.h>

namespace uf2kit {

// What the UF2 blocks written to the drives carry, as a bootloader judges
// them: their families and where they start.
struct ImageBlocks {
  std::vector<std::uint32_t> families;          // each family ID once, in order of first use
  std::optional<std::uint64_t> lowest_address;  // none when there is no block
  bool binary_input = false;                    // a binary image, which --base places
  bool family_settable = true;  // --family sets the family (not for a UF2 input sent as it is)
};

// The blocks of a UF2 file a bootloader would look at: those with both start
// magics and the end magic, not flagged "not main flash".
ImageBlocks blocks_of_uf2(ByteView uf2);

// The same for UF2 made in pieces, as a conversion streams it.
ImageBlocks blocks_of_uf2_stream(const Producer& uf2);

// What the flashing steps ask of the system: the real drives and clock, or
// recorded answers in a test.
struct DriveAccess {
  using Clock = std::chrono::steady_clock;
  // True while the drive's information file is a regular file there.
  std::function<bool(const std::string& drive)> is_drive;
  std::function<std::string(const std::string& drive)> board_id;
  std::function<BoardFlash(const std::string& drive)> board_flash;
  // Refuses a FLASH_FILE that is no regular file (DriveError).
  std::function<void(const std::string& drive)> check_flash_target;
  // Writes the drive's flash target (flash_target): its FLASH_FILE through
  // write_flash_file, or the volume on a block device.
  std::function<void(const std::string& path, const Producer& produce)> write_file;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
};

// The drives, the clock and the files of this system.
DriveAccess system_drive_access();

// How long a drive whose file could not be flushed or closed is given to
// vanish, restarting, before that counts as a failure.
inline constexpr std::chrono::milliseconds RESTART_GRACE{1000};

// What is flashed: the UF2 bytes, their size, what their blocks carry, and
// the --select pattern the drives were chosen by.
struct FlashImage {
  Producer write;
  std::uint64_t size = 0;
  ImageBlocks blocks;
  std::optional<std::string> pattern;
};

struct FlashOutcome {
  std::vector<std::string> flashed;  // in order; a board that restarted at once included
  bool skipped = false;              // a drive was no longer the one chosen
};

// Writes each drive's NEW.UF2 in turn. Right before each, the drive is looked
// at again: a drive whose information file is gone, or whose identifier no
// longer matches the pattern, is skipped with a line on `err`. Then its
// "Flashing" line goes to `progress`, a note on `err` when its CURRENT.UF2
// names a family none of the blocks carry, the file is written, and its
// "Wrote" line follows. When every byte was written and only the flush or the
// close failed, the drive counts as flashed if it is gone within
// RESTART_GRACE: the board restarted as the last byte landed. Any other
// failure to write ends the run (FileError or DriveError).
FlashOutcome flash_drives(const std::vector<std::string>& drives, const FlashImage& image,
                          const DriveAccess& access, std::ostream& progress, std::ostream& err);

// Waits up to `seconds` for the boards of the flashed drives to restart,
// looking every POLL_INTERVAL: a board has restarted when its drive's
// information file is no longer a regular file there. "Board at PATH
// restarted." goes to `progress` as each is seen. Returns, for the boards
// still there at the end, the lines that say so and what their CURRENT.UF2
// shows of the reason; empty when every board restarted.
std::string await_restarts(const std::vector<std::string>& drives, std::int64_t seconds,
                           const ImageBlocks& blocks, const DriveAccess& access,
                           std::ostream& progress);

}  // namespace uf2kit
