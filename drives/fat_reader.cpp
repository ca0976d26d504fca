#include "drives/fat_reader.h"

#include <algorithm>
#include <unordered_set>

#include "formats/little_endian.h"

namespace uf2kit {

namespace {

constexpr std::size_t ENTRY_SIZE = 32;
// No FAT directory holds more entries than this.
constexpr std::uint64_t MAX_DIRECTORY_ENTRIES = 65536;
// The most clusters a FAT16 volume can have; more make it no FAT16 volume.
constexpr std::uint32_t MAX_FAT16_CLUSTERS = 0xFFF4;
// Up to this many clusters a volume without a FAT32 boot sector is FAT12.
constexpr std::uint32_t MAX_FAT12_CLUSTERS = 0xFF4;
constexpr std::uint32_t MAX_FAT32_CLUSTERS = 0x0FFFFFF5;
// The first FAT is read through a window of this many bytes.
constexpr std::size_t FAT_WINDOW = 64 * 1024;

constexpr std::uint8_t DELETED = 0xE5;
constexpr std::uint8_t LONG_NAME = 0x0F;  // read-only, hidden, system and volume label
constexpr std::uint8_t VOLUME_LABEL = 0x08;
constexpr std::uint8_t DIRECTORY = 0x10;

std::uint64_t cluster_bytes(const FatLayout& layout) {
  return std::uint64_t{layout.sectors_per_cluster} * FAT_SECTOR_SIZE;
}

std::uint64_t sector_of(const FatLayout& layout, std::uint32_t cluster) {
  return layout.data_start + std::uint64_t{cluster - 2} * layout.sectors_per_cluster;
}

bool is_cluster(const FatLayout& layout, std::uint32_t cluster) {
  return cluster >= 2 && cluster - 2 < layout.cluster_count;
}

// Entries at or above this end a chain.
std::uint32_t end_of_chain(const FatLayout& layout) {
  switch (layout.bits) {
    case 12: return 0xFF8;
    case 16: return 0xFFF8;
    default: return 0x0FFFFFF8;
  }
}

std::optional<Bytes> read_bytes(const VolumeRead& read, std::uint64_t offset, std::uint64_t size) {
  Bytes bytes(size);
  if (!read(offset, bytes)) return std::nullopt;
  return bytes;
}

// The first FAT's entries, read a window at a time.
class FatEntries {
 public:
  FatEntries(const VolumeRead& read, const FatLayout& layout) : read_(read), layout_(layout) {}

  // The entry of a cluster that exists; nothing when it cannot be read.
  std::optional<std::uint32_t> operator()(std::uint32_t cluster) {
    switch (layout_.bits) {
      case 12: {
        const auto pair = word(cluster + cluster / 2);
        if (!pair) return std::nullopt;
        return cluster % 2 ? *pair >> 4 : *pair & 0xFFF;
      }
      case 16: return word(std::uint64_t{cluster} * 2);
      default: {
        const auto low = word(std::uint64_t{cluster} * 4);
        const auto high = word(std::uint64_t{cluster} * 4 + 2);
        if (!low || !high) return std::nullopt;
        return (*low | *high << 16) & 0x0FFFFFFF;
      }
    }
  }

 private:
  // The two bytes at `offset` in the FAT, which the layout showed to be
  // within it.
  std::optional<std::uint32_t> word(std::uint64_t offset) {
    const auto low = byte(offset);
    const auto high = byte(offset + 1);
    if (!low || !high) return std::nullopt;
    return *low | *high << 8;
  }

  std::optional<std::uint32_t> byte(std::uint64_t offset) {
    if (offset < window_start_ || offset - window_start_ >= window_.size()) {
      const std::uint64_t fat_bytes = layout_.fat_sectors * FAT_SECTOR_SIZE;
      if (offset >= fat_bytes) return std::nullopt;
      window_start_ = offset - offset % FAT_WINDOW;
      window_.resize(std::min<std::uint64_t>(FAT_WINDOW, fat_bytes - window_start_));
      if (!read_(layout_.fat_start * FAT_SECTOR_SIZE + window_start_, window_)) {
        window_.clear();
        return std::nullopt;
      }
    }
    return window_[offset - window_start_];
  }

  const VolumeRead& read_;
  const FatLayout& layout_;
  Bytes window_;
  std::uint64_t window_start_ = 0;
};

// Follows a chain from `first` for up to `wanted` clusters. Nothing when it
// leaves the volume, meets a free or bad cluster, comes back to a cluster it
// passed, or cannot be read; a chain that ends sooner gives fewer.
std::optional<std::vector<std::uint32_t>> chain(FatEntries& entries, const FatLayout& layout,
                                                std::uint32_t first, std::uint64_t wanted) {
  std::vector<std::uint32_t> clusters;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t cluster = first;
  while (clusters.size() < wanted) {
    if (!is_cluster(layout, cluster) || !seen.insert(cluster).second) return std::nullopt;
    clusters.push_back(cluster);
    if (clusters.size() == wanted) break;
    const auto next = entries(cluster);
    if (!next) return std::nullopt;
    if (*next >= end_of_chain(layout)) break;
    cluster = *next;
  }
  return clusters;
}

std::string_view name_of(ByteView entry) {
  return {reinterpret_cast<const char*>(entry.data()), 11};
}

enum class Scan { found, end, go_on };

// Looks through one stretch of a directory for the file.
Scan scan(ByteView directory, const FatLayout& layout, std::string_view short_name,
          FatFile& found) {
  for (std::size_t at = 0; at + ENTRY_SIZE <= directory.size(); at += ENTRY_SIZE) {
    const ByteView entry = directory.subspan(at, ENTRY_SIZE);
    if (entry[0] == 0) return Scan::end;
    const std::uint8_t attributes = entry[11];
    if (entry[0] == DELETED || (attributes & 0x3F) == LONG_NAME ||
        (attributes & (VOLUME_LABEL | DIRECTORY)) != 0 || name_of(entry) != short_name)
      continue;
    const std::uint32_t high = layout.bits == 32 ? get_le16(entry.data() + 20) << 16 : 0;
    found = {high | get_le16(entry.data() + 26), get_le32(entry.data() + 28)};
    return Scan::found;
  }
  return Scan::go_on;
}

}  // namespace

std::optional<FatLayout> fat_layout_of(ByteView boot, std::uint64_t volume_bytes) {
  if (boot.size() < FAT_SECTOR_SIZE || boot[510] != 0x55 || boot[511] != 0xAA) return std::nullopt;
  if (get_le16(boot.data() + 11) != FAT_SECTOR_SIZE) return std::nullopt;
  const std::uint32_t per_cluster = boot[13];
  if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0) return std::nullopt;
  const std::uint64_t reserved = get_le16(boot.data() + 14);
  const std::uint64_t fats = boot[16];
  const std::uint64_t root_entries = get_le16(boot.data() + 17);
  const std::uint64_t total =
      get_le16(boot.data() + 19) != 0 ? get_le16(boot.data() + 19) : get_le32(boot.data() + 32);
  const bool fat32 = get_le16(boot.data() + 22) == 0;
  const std::uint64_t fat_sectors = fat32 ? get_le32(boot.data() + 36) : get_le16(boot.data() + 22);
  if (reserved == 0 || fats == 0 || fat_sectors == 0 || total == 0) return std::nullopt;
  if (total > volume_bytes / FAT_SECTOR_SIZE) return std::nullopt;
  // FAT32 has its root directory in clusters, the others a fixed one.
  if (fat32 != (root_entries == 0)) return std::nullopt;

  FatLayout layout;
  layout.sectors_per_cluster = per_cluster;
  layout.fat_start = reserved;
  layout.fat_sectors = fat_sectors;
  layout.root_start = reserved + fats * fat_sectors;
  layout.root_sectors = (root_entries * ENTRY_SIZE + FAT_SECTOR_SIZE - 1) / FAT_SECTOR_SIZE;
  layout.data_start = layout.root_start + layout.root_sectors;
  layout.total_sectors = total;
  if (layout.data_start >= total) return std::nullopt;
  const std::uint64_t clusters = (total - layout.data_start) / per_cluster;
  if (clusters == 0) return std::nullopt;
  // As the Linux driver decides: a FAT32 boot sector makes FAT32, else the
  // number of clusters chooses between FAT12 and FAT16.
  if (fat32) {
    if (clusters > MAX_FAT32_CLUSTERS) return std::nullopt;
    layout.bits = 32;
  } else {
    if (clusters > MAX_FAT16_CLUSTERS) return std::nullopt;
    layout.bits = clusters > MAX_FAT12_CLUSTERS ? 16 : 12;
  }
  layout.cluster_count = static_cast<std::uint32_t>(clusters);
  // Every cluster needs its entry in the FAT.
  if (((clusters + 2) * layout.bits + 7) / 8 > fat_sectors * FAT_SECTOR_SIZE) return std::nullopt;
  if (fat32) {
    layout.root_cluster = get_le32(boot.data() + 44);
    if (!is_cluster(layout, layout.root_cluster)) return std::nullopt;
  }
  return layout;
}

std::optional<FatLayout> read_fat_layout(const VolumeRead& read, std::uint64_t volume_bytes) {
  if (volume_bytes < FAT_SECTOR_SIZE) return std::nullopt;
  const auto boot = read_bytes(read, 0, FAT_SECTOR_SIZE);
  if (!boot) return std::nullopt;
  return fat_layout_of(*boot, volume_bytes);
}

std::optional<FatFile> find_root_file(const VolumeRead& read, const FatLayout& layout,
                                      std::string_view short_name) {
  FatFile found;
  if (layout.bits != 32) {
    const auto root = read_bytes(read, layout.root_start * FAT_SECTOR_SIZE,
                                 layout.root_sectors * FAT_SECTOR_SIZE);
    if (!root || scan(*root, layout, short_name, found) != Scan::found) return std::nullopt;
    return found;
  }
  // The root directory's chain, a cluster at a time, as far as a directory
  // can reach.
  FatEntries entries(read, layout);
  const std::uint64_t most_clusters =
      (MAX_DIRECTORY_ENTRIES * ENTRY_SIZE + cluster_bytes(layout) - 1) / cluster_bytes(layout);
  const auto clusters = chain(entries, layout, layout.root_cluster, most_clusters);
  if (!clusters) return std::nullopt;
  for (const std::uint32_t cluster : *clusters) {
    const auto part =
        read_bytes(read, sector_of(layout, cluster) * FAT_SECTOR_SIZE, cluster_bytes(layout));
    if (!part) return std::nullopt;
    switch (scan(*part, layout, short_name, found)) {
      case Scan::found: return found;
      case Scan::end: return std::nullopt;
      case Scan::go_on: break;
    }
  }
  return std::nullopt;
}

std::optional<FatFileStart> read_fat_file_start(const VolumeRead& read, const FatLayout& layout,
                                                const FatFile& file, std::size_t limit) {
  const std::uint64_t size = std::min<std::uint64_t>(file.size, limit);
  const bool ended = file.size <= limit;
  if (size == 0) return FatFileStart{"", ended};
  FatEntries entries(read, layout);
  const std::uint64_t wanted = (size + cluster_bytes(layout) - 1) / cluster_bytes(layout);
  const auto clusters = chain(entries, layout, file.first_cluster, wanted);
  if (!clusters || clusters->size() < wanted) return std::nullopt;
  FatFileStart start{"", ended};
  for (const std::uint32_t cluster : *clusters) {
    const std::uint64_t part =
        std::min<std::uint64_t>(cluster_bytes(layout), size - start.bytes.size());
    const auto bytes = read_bytes(read, sector_of(layout, cluster) * FAT_SECTOR_SIZE, part);
    if (!bytes) return std::nullopt;
    start.bytes.append(text_of(*bytes));
  }
  return start;
}

std::optional<FreeSectors> free_sectors(const VolumeRead& read, const FatLayout& layout,
                                        std::uint64_t wanted) {
  FatEntries entries(read, layout);
  FreeSectors free;
  for (std::uint32_t cluster = 2; is_cluster(layout, cluster) && free.sectors.size() < wanted;
       ++cluster) {
    const auto entry = entries(cluster);
    if (!entry) return std::nullopt;
    if (*entry != 0) continue;
    free.count += layout.sectors_per_cluster;
    for (std::uint32_t i = 0; i < layout.sectors_per_cluster && free.sectors.size() < wanted; ++i)
      free.sectors.push_back(sector_of(layout, cluster) + i);
  }
  return free;
}

}  // namespace uf2kit
