// A simulated UF2 bootloader board for the tests: the uf2kit_simulated_board
// FUSE file system mounted where a desktop mounts a board's drive, and
// everything removed again afterwards. Linux, with FUSE; as root for mount
// roots under /media. Free of GoogleTest: a test asks skip_reason() first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include <uf2kit/bytes.h>

namespace uf2kit::test {

struct BoardSettings {
  std::string board_id = "SIM-BOARD";
  std::optional<std::uint32_t> family = std::nullopt;  // none: takes blocks without a family
  std::uint32_t flash_start = 0x10000000;
  std::uint32_t flash_size = 0x40000;
  bool current_file = true;  // shows CURRENT.UF2
  int restart_delay_ms = 0;  // after the last block
  std::optional<long> pull_after_sectors =
      std::nullopt;          // unplugged once this many sectors arrived
  long sector_delay_us = 0;  // each write takes this long for every sector it carries
};

// Why no board can be simulated here (no /dev/fuse, or the file system
// program was not built), or nothing when one can.
std::optional<std::string> board_skip_reason();

class SimulatedBoard {
 public:
  // Mounts a board at `mount_point`, making the directory and the missing
  // ones above it; error() tells why it could not.
  SimulatedBoard(const std::filesystem::path& mount_point, const BoardSettings& settings);
  // Ends the board (unmounting it when it is still there) and removes the
  // directories it made.
  ~SimulatedBoard();
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;

  const std::string& error() const { return error_; }
  const std::filesystem::path& mount_point() const { return mount_point_; }
  std::string path() const { return mount_point_.string(); }

  // Waits up to `seconds` for the board process to end (it does once it
  // restarted and the last open file closed); true when it did.
  bool ended_within(double seconds);

  // The flash from flash_start on, 0xff where nothing was written, as the
  // board saved it when it restarted or ended. Empty before that.
  Bytes flash() const;

  // The board's own lines (taken blocks, restart, pull).
  std::string log() const;

 private:
  void stop();

  std::filesystem::path mount_point_;
  TempDir state_;                            // the board's log and saved flash
  std::vector<std::filesystem::path> made_;  // directories made, deepest last
  pid_t process_ = 0;
  std::string error_;
};

}  // namespace uf2kit::test
