// Where the system mounts every bootloader volume itself (macOS, Windows,
// other Unix systems), no drive is reached through a block device.
#include "drives/block_volume.h"

namespace uf2kit {

bool is_block_device(const std::string&) { return false; }

VolumeLook look_into_volume(const std::string&) { return {}; }

std::optional<FileStart> volume_file_start(const std::string&, std::string_view, std::size_t) {
  return std::nullopt;
}

std::string unreadable_device_hint(const std::string& path, const std::string& reason) {
  return "Cannot look into " + path + " (" + reason + ")";
}

std::optional<std::string> unreadable_block_device(const std::string&) { return std::nullopt; }

WriteResult write_volume(const std::string& path, std::string_view, const PieceFlushed&) {
  throw DriveError("Cannot write " + path + ": block devices are written only on Linux");
}

}  // namespace uf2kit
