// Writing the image onto each chosen drive, then, when asked, waiting for the
// boards to restart into it: the two steps after the drives are chosen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/drive.h"
#include "cli/files.h"
#include "cli/timing.h"
#include <uf2kit/bytes.h>
#include <uf2kit/drives.h>
#include <uf2kit/input.h>

namespace uf2kit {

// What the UF2 blocks written to the drives carry, as a bootloader judges
// them: their families and where they start.
struct ImageBlocks {
  std::vector<std::uint32_t> families;          // each family ID once, in order of first use
  std::optional<std::uint64_t> lowest_address;  // none when there is no block
  // The lowest address of the blocks of each family.
  std::map<std::uint32_t, std::uint64_t> family_lowest;
  bool binary_input = false;    // a binary image, which --base places
  bool family_settable = true;  // --family sets the family (not for a UF2 input sent as it is)
};

// The blocks of a UF2 file a bootloader would look at: those with both start
// magics and the end magic, not flagged "not main flash".
ImageBlocks blocks_of_uf2(const InputSource& uf2);

// The same for UF2 made in pieces, as a conversion streams it.
ImageBlocks blocks_of_uf2_stream(const Producer& uf2);

// The clock of the flashing steps: the system's, or one a test moves.
struct FlashClock {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
};

FlashClock system_clock();

// How the drives are written.
struct FlashSettings {
  bool checked = true;    // a drive whose CURRENT.UF2 shows it would ignore the image is skipped
  bool progress = false;  // the progress line on `err` while a drive is written
};

// What is flashed: the UF2 bytes, their size, what their blocks carry, and
// the --select pattern the drives were chosen by.
struct FlashImage {
  Producer write;
  std::uint64_t size = 0;
  ImageBlocks blocks;
  std::optional<std::string> pattern;
};

// What writing one drive came to.
struct DriveFlash {
  enum class Result {
    written,    // every piece flushed and the file closed
    restarted,  // written, and the board restarted as its last piece landed
    skipped,    // not written: `reason` says why
    failed,     // `reason` says why; the run ends
  };
  Result result = Result::written;
  std::string reason;
};

// Writes one drive. Right before, it is looked at again: a drive whose
// information file is gone, or whose identifier no longer matches the
// pattern, is skipped; so is one whose CURRENT.UF2 shows that the board
// would ignore every block (its family, or its flash starting above the
// image), unless the settings say unchecked: then that is a note on `err`.
// Otherwise its "Flashing" line goes to `report`, the file is written (with
// the progress line on `err` when the settings ask) and its "Wrote" line
// follows. When every piece but the last was flushed and only the last
// one's flush or the close failed, the drive counts as written if it is
// gone within RESTART_GRACE: the board restarted as the last byte landed.
DriveFlash flash_drive(const Drive& drive, const FlashImage& image, const FlashSettings& settings,
                       const FlashClock& clock, std::ostream& report, std::ostream& err);

struct FlashOutcome {
  std::vector<Drive> flashed;          // in order; a board that restarted at once included
  bool skipped = false;                // a drive was skipped, its reason told on `err`
  std::optional<std::string> failure;  // why the run ended at a drive
};

// flash_drive for each drive in turn, each skip's reason on `err`, up to the
// first failure.
FlashOutcome flash_drives(const std::vector<Drive>& drives, const FlashImage& image,
                          const FlashSettings& settings, const FlashClock& clock,
                          std::ostream& report, std::ostream& err);

// Waits up to `seconds` for the boards of the flashed drives to restart,
// looking every POLL_INTERVAL: a board has restarted when its drive is no
// longer there. "Board at PATH restarted." goes to `report` as each is seen.
// Returns, for the boards still there at the end, the lines that say so and
// what their CURRENT.UF2 shows of the reason; empty when every board
// restarted.
std::string await_restarts(const std::vector<Drive>& drives, std::int64_t seconds,
                           const ImageBlocks& blocks, const FlashClock& clock,
                           std::ostream& report);

}  // namespace uf2kit
