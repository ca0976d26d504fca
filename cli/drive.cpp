#include "cli/drive.h"

#include "cli/files.h"
#include "drives/block_volume.h"
#include "drives/drives.h"
#include "drives/native_path.h"

namespace uf2kit {

Drive drive_at(const std::string& path) {
  const DriveFiles files = drive_files(path);
  Drive drive{path, path, files.present, files.board_id, files.board_flash, {}};
  if (files.volume) {
    // The blocks are gathered first: the volume's free space is weighed
    // against all of them before any is written.
    drive.write = [path](const Producer& produce, const PieceFlushed& flushed) {
      std::string uf2;
      produce([&uf2](ByteView piece) { uf2.append(text_of(piece)); });
      return write_volume(path, uf2, flushed);
    };
    return drive;
  }
  drive.target = drive_file(path, FLASH_FILE.substr(1));
  drive.write = [target = drive.target](const Producer& produce, const PieceFlushed& flushed) {
    check_flash_file(target);
    return write_flash_file(target, produce, INFO_FILE.substr(1), flushed);
  };
  return drive;
}

}  // namespace uf2kit
