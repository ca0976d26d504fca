// A small read-only reader of FAT12, FAT16 and FAT32 volumes with 512-byte
// sectors: the boot sector, the first FAT, the root directory, the start of a
// file in it, and the clusters the FAT marks free. It reads through a
// function, so that a block device, an image file and a buffer all serve.
// Every value taken from the volume is checked before it is used: a volume
// that does not add up, or a cluster chain that loops or leaves the volume,
// makes the look give nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drives/file_start.h"
#include <uf2kit/bytes.h>

namespace uf2kit {

// The only sector size a bootloader volume is taken with.
inline constexpr std::size_t FAT_SECTOR_SIZE = 512;

// Fills `into` with the volume's bytes from `offset` on; false when they
// cannot all be read.
using VolumeRead = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// Where the parts of a volume lie, in sectors from its first one.
struct FatLayout {
  int bits = 0;  // 12, 16 or 32: the size of a FAT entry
  std::uint32_t sectors_per_cluster = 0;
  std::uint64_t fat_start = 0;      // the first FAT
  std::uint64_t fat_sectors = 0;    // the size of one FAT
  std::uint64_t root_start = 0;     // the fixed root directory (FAT12/16)
  std::uint64_t root_sectors = 0;   // its size; 0 for FAT32
  std::uint32_t root_cluster = 0;   // the root directory's first cluster (FAT32)
  std::uint64_t data_start = 0;     // the first sector of cluster 2
  std::uint32_t cluster_count = 0;  // clusters 2 .. cluster_count + 1 exist
  std::uint64_t total_sectors = 0;
  std::uint32_t fat_count = 0;           // the FAT copies, one after the other from fat_start
  std::uint8_t media = 0;                // the boot sector's media byte, which FAT[0] repeats
  std::uint32_t fsinfo_sector = 0;       // FAT32: the FSInfo sector (0 for FAT12/16)
  std::uint32_t backup_boot_sector = 0;  // FAT32: the copy of the boot sector (0 for FAT12/16)
};

// The layout the boot sector (the first 512 bytes) gives, when it describes
// a FAT volume with 512-byte sectors whose parts all lie within
// `volume_bytes` and whose first FAT holds an entry for every cluster; the
// FAT type follows from the number of clusters, as FAT drivers decide it.
std::optional<FatLayout> fat_layout_of(ByteView boot_sector, std::uint64_t volume_bytes);

// Reads the boot sector and gives its layout (see fat_layout_of).
std::optional<FatLayout> read_fat_layout(const VolumeRead& read, std::uint64_t volume_bytes);

// A file of the root directory, as its 8.3 entry gives it.
struct FatFile {
  std::uint32_t first_cluster = 0;  // 0 for an empty file
  std::uint32_t size = 0;
};

// The 8.3 entry of the regular file (not a directory or volume label) named
// `short_name` in the root directory, as 11 characters, name and extension
// padded with spaces ("INFO_UF2TXT"). Long-name entries are passed over.
// Nothing when there is no such file, or the root directory's chain (FAT32)
// loops, leaves the volume or cannot be read.
std::optional<FatFile> find_root_file(const VolumeRead& read, const FatLayout& layout,
                                      std::string_view short_name);

// Up to `limit` bytes from the start of the file, and whether it ended
// within them. Nothing when the file's chain loops, ends early, leaves the
// volume or cannot be read.
std::optional<FileStart> read_fat_file_start(const VolumeRead& read, const FatLayout& layout,
                                             const FatFile& file, std::size_t limit);

// The sectors of the clusters the first FAT marks free, in ascending order,
// as far as `wanted` of them; and how many sectors the free clusters hold in
// all when fewer than `wanted` are there (otherwise `wanted` or a little
// more: the count stops at the cluster that reaches it). Nothing when the
// FAT cannot be read.
struct FreeSectors {
  std::vector<std::uint64_t> sectors;  // at most `wanted`
  std::uint64_t count = 0;
};
std::optional<FreeSectors> free_sectors(const VolumeRead& read, const FatLayout& layout,
                                        std::uint64_t wanted);

// Why the sectors `targets` (from free_sectors) must not be written on the
// volume, or nothing when they may: every FAT copy begins with the boot
// sector's media byte in entry 0 and an end-of-chain value in entry 1; every
// copy marks each target cluster free; no target cluster lies in the chain
// (as any copy gives it) of the root directory or of any entry of any
// directory reached from it, INFO_UF2.TXT and CURRENT.UF2 among them; and
// the FSInfo and backup boot sectors (FAT32) lie within the reserved sectors.
// The reason reads after "Not writing DEVICE: ", as in "its FAT copies
// disagree about cluster 7". A volume whose directories cannot all be read
// or followed is refused too: what they hold is unknown.
std::optional<std::string> refusal_to_write(const VolumeRead& read, const FatLayout& layout,
                                            std::span<const std::uint64_t> targets);

}  // namespace uf2kit
