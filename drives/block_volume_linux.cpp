// Bootloader volumes read and written through their block devices on Linux.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drives/block_volume.h"
#include "drives/drives.h"
#include "drives/fat_reader.h"
#include "drives/loop_devices.h"
#include "drives/owned_descriptor.h"
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

std::string error_text(int number) { return std::strerror(number); }

// An open device or image file, closed when it goes out of scope.
class Volume {
 public:
  Volume(const std::string& path, int flags)
      : descriptor_(open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY)), error_(errno) {}

  bool opened() const { return descriptor_.valid(); }
  int open_error() const { return error_; }
  int descriptor() const { return descriptor_.get(); }

  // The size of the device, or of the image file standing for one.
  std::uint64_t size() const {
    struct stat status {};
    if (fstat(descriptor_.get(), &status) != 0) return 0;
    if (S_ISREG(status.st_mode)) return static_cast<std::uint64_t>(status.st_size);
    std::uint64_t bytes = 0;
    if (S_ISBLK(status.st_mode) && ioctl(descriptor_.get(), BLKGETSIZE64, &bytes) == 0)
      return bytes;
    return 0;
  }

  VolumeRead reader() const {
    return [descriptor = descriptor_.get()](std::uint64_t offset, std::span<std::uint8_t> into) {
      std::size_t got = 0;
      while (got < into.size()) {
        const ssize_t n = pread(descriptor, into.data() + got, into.size() - got,
                                static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      return true;
    };
  }

  // Closes now; false when closing failed.
  bool close() { return descriptor_.close(); }

 private:
  OwnedDescriptor descriptor_;
  int error_;
};

// A bootloader volume's layout and information file, as the volume holds them now.
struct Bootloader {
  FatLayout layout;
  FatFile info;
};

std::optional<Bootloader> bootloader_in(const Volume& volume) {
  const VolumeRead read = volume.reader();
  const auto layout = read_fat_layout(read, volume.size());
  if (!layout) return std::nullopt;
  const auto info = find_root_file(read, *layout, INFO_SHORT_NAME);
  if (!info) return std::nullopt;
  return Bootloader{*layout, *info};
}

constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK;

// Writes `bytes` at `offset`, all of them; false with errno set when that fails.
bool write_all(int descriptor, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(descriptor, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool is_block_device(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

VolumeLook look_into_volume(const std::string& path) {
  const Volume volume(path, READ_FLAGS);
  if (!volume.opened()) return {false, error_text(volume.open_error()), false};
  return {true, "", bootloader_in(volume).has_value()};
}

std::optional<FileStart> volume_file_start(const std::string& path, std::string_view short_name,
                                           std::size_t limit) {
  const Volume volume(path, READ_FLAGS);
  if (!volume.opened()) return std::nullopt;
  const auto bootloader = bootloader_in(volume);
  if (!bootloader) return std::nullopt;
  const VolumeRead read = volume.reader();
  const auto file = find_root_file(read, bootloader->layout, short_name);
  if (!file) return std::nullopt;
  return read_fat_file_start(read, bootloader->layout, *file, limit);
}

std::string unreadable_device_hint(const std::string& path, const std::string& reason) {
  return "Cannot look into " + path + " (" + reason +
         "): if it is a board in bootloader mode, mount it (udisksctl mount -b " + path +
         ") or run uf2kit as root.";
}

std::optional<std::string> unreadable_block_device(const std::string& path) {
  if (!is_block_device(path)) return std::nullopt;
  const VolumeLook look = look_into_volume(path);
  if (look.opened) return std::nullopt;
  return unreadable_device_hint(path, look.error);
}

WriteResult write_volume(const std::string& path, std::string_view uf2,
                         const PieceFlushed& flushed) {
  // O_EXCL on a block device: the kernel refuses it while a file system is
  // mounted from it or another program holds it so.
  Volume volume(path, O_RDWR | O_EXCL);
  if (!volume.opened()) {
    const int error = volume.open_error();
    throw DriveError("Cannot open " + path + " for writing: " + error_text(error) +
                     (error == EBUSY ? " (it is mounted or in use)" : ""));
  }
  // O_EXCL on this node cannot see another loop device over the same file.
  if (const auto other = loop_device_sharing_file(path))
    throw DriveError("Not writing " + path + ": the same file is in use through " + *other);
  // Looked at again through the open device: what is written follows what
  // the volume holds now.
  const auto bootloader = bootloader_in(volume);
  if (!bootloader) return {WriteEnd::no_longer_a_drive, ""};
  const std::uint64_t blocks = (uf2.size() + UF2_BLOCK_SIZE - 1) / UF2_BLOCK_SIZE;
  const auto free = free_sectors(volume.reader(), bootloader->layout, blocks);
  if (!free) throw DriveError("Cannot read the FAT of " + path);
  if (free->sectors.size() < blocks)
    throw DriveError("Not enough free space on " + path + ": " + std::to_string(blocks) +
                     " blocks to write, " + std::to_string(free->count) + " free sectors");
  if (const auto refusal = refusal_to_write(volume.reader(), bootloader->layout, free->sectors))
    throw DriveError("Not writing " + path + ": " + *refusal);

  const auto cannot_write = [&path] { return "Cannot write " + path + ": " + error_text(errno); };
  // Runs of neighbouring free sectors are written with one call each, and
  // every FLUSHED_PIECE_SIZE bytes of blocks the device is flushed.
  constexpr std::uint64_t BLOCKS_PER_PIECE = FLUSHED_PIECE_SIZE / UF2_BLOCK_SIZE;
  std::string run;
  std::uint64_t run_start = 0;
  const auto write_run = [&] {
    if (!run.empty() && !write_all(volume.descriptor(), run, run_start * FAT_SECTOR_SIZE))
      throw DriveError(cannot_write());
    run.clear();
  };
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const std::uint64_t sector = free->sectors[i];
    if (!run.empty() && sector != run_start + run.size() / FAT_SECTOR_SIZE) write_run();
    if (run.empty()) run_start = sector;
    std::string block(uf2.substr(i * UF2_BLOCK_SIZE, UF2_BLOCK_SIZE));
    block.resize(FAT_SECTOR_SIZE, '\0');
    run += block;
    const bool piece_done = (i + 1) % BLOCKS_PER_PIECE == 0;
    if (!piece_done || i + 1 == blocks) continue;
    // A piece before the last: its flush must hold, whatever happens later.
    write_run();
    if (fdatasync(volume.descriptor()) != 0) throw DriveError(cannot_write());
    if (flushed) flushed(std::min<std::uint64_t>((i + 1) * UF2_BLOCK_SIZE, uf2.size()));
  }
  write_run();
  // The last piece: a board that restarts as its last block lands fails
  // this flush or the close.
  if (fdatasync(volume.descriptor()) != 0 || !volume.close())
    return {WriteEnd::last_flush_failed, cannot_write()};
  if (flushed) flushed(uf2.size());
  return {};
}

}  // namespace uf2kit
