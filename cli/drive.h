// A bootloader drive as flashing sees it: one object, taken once from the
// path discovery or -d gave, whatever holds the drive (a mounted directory,
// the FAT volume on a block device, a Windows volume). The steps of a flash
// use nothing else, so a test can hand them a drive of its own making.
#pragma once

#include <functional>
#include <string>

#include "drives/flushed_pieces.h"
#include <uf2kit/drives.h>

namespace uf2kit {

struct Drive {
  std::string path;    // as found or given: named in every line about the drive
  std::string target;  // what flashing writes: its NEW.UF2, or the block device
  // True while it is a bootloader drive there: false once it is gone.
  std::function<bool()> present;
  std::function<std::string()> board_id;
  // What the first block of its CURRENT.UF2 says; empty without one.
  std::function<BoardFlash()> board_flash;
  // Writes the UF2 bytes as `target`, in flushed pieces; see write_flash_file
  // and write_volume for what ends in an exception and what is returned.
  std::function<WriteResult(const Producer& produce, const PieceFlushed& flushed)> write;
};

// The drive at `path`.
Drive drive_at(const std::string& path);

}  // namespace uf2kit
