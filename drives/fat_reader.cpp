#include "drives/fat_reader.h"

#include <algorithm>
#include <cstdio>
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

// The entries of one FAT copy (the first unless told), read a window at a time.
class FatEntries {
 public:
  FatEntries(const VolumeRead& read, const FatLayout& layout, std::uint32_t copy = 0)
      : read_(read), layout_(layout), start_(layout.fat_start + copy * layout.fat_sectors) {}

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
      if (!read_(start_ * FAT_SECTOR_SIZE + window_start_, window_)) {
        window_.clear();
        return std::nullopt;
      }
    }
    return window_[offset - window_start_];
  }

  const VolumeRead& read_;
  const FatLayout& layout_;
  std::uint64_t start_;  // the sector where this copy begins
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
  layout.fat_count = static_cast<std::uint32_t>(fats);
  layout.media = boot[21];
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
    layout.fsinfo_sector = get_le16(boot.data() + 48);
    layout.backup_boot_sector = get_le16(boot.data() + 50);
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

std::optional<FileStart> read_fat_file_start(const VolumeRead& read, const FatLayout& layout,
                                             const FatFile& file, std::size_t limit) {
  const std::uint64_t size = std::min<std::uint64_t>(file.size, limit);
  const bool ended = file.size <= limit;
  if (size == 0) return FileStart{"", ended};
  FatEntries entries(read, layout);
  const std::uint64_t wanted = (size + cluster_bytes(layout) - 1) / cluster_bytes(layout);
  const auto clusters = chain(entries, layout, file.first_cluster, wanted);
  if (!clusters || clusters->size() < wanted) return std::nullopt;
  FileStart start{"", ended};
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

namespace {

// The target clusters, in ascending order.
struct Targets {
  std::vector<std::uint32_t> clusters;
  bool contain(std::uint32_t cluster) const {
    return std::binary_search(clusters.begin(), clusters.end(), cluster);
  }
};

std::string cluster_text(std::uint32_t cluster) { return "cluster " + std::to_string(cluster); }

std::string fat_text(std::uint32_t copy) { return "its FAT " + std::to_string(copy + 1); }

// A directory entry's 8.3 name as a path part: "INFO_UF2.TXT", "BOOT".
std::string entry_name(ByteView entry) {
  std::string name(name_of(entry).substr(0, 8));
  std::string extension(name_of(entry).substr(8, 3));
  if (static_cast<std::uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(DELETED);
  name.erase(name.find_last_not_of(' ') + 1);
  extension.erase(extension.find_last_not_of(' ') + 1);
  return extension.empty() ? name : name + "." + extension;
}

// Why the chain from `first`, as one FAT copy gives it, must keep its
// clusters: it reaches a target cluster. The walk ends at the chain's end,
// at a free or bad entry, outside the volume, or where it comes back on itself.
std::optional<std::string> chain_reason(FatEntries& entries, std::uint32_t copy,
                                        const FatLayout& layout, const Targets& targets,
                                        std::uint32_t first, const std::string& owner) {
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t cluster = first; is_cluster(layout, cluster) && seen.insert(cluster).second;) {
    if (targets.contain(cluster))
      return cluster_text(cluster) + ", which its FAT marks free, is in the chain of " + owner;
    const auto next = entries(cluster);
    if (!next) return fat_text(copy) + " cannot be read";
    if (*next == 0 || *next >= end_of_chain(layout) - 1) break;  // free, bad or the end
    cluster = *next;
  }
  return std::nullopt;
}

std::optional<std::string> chain_reason(std::vector<FatEntries>& copies, const FatLayout& layout,
                                        const Targets& targets, std::uint32_t first,
                                        const std::string& owner) {
  for (std::uint32_t copy = 0; copy < copies.size(); ++copy)
    if (auto reason = chain_reason(copies[copy], copy, layout, targets, first, owner))
      return reason;
  return std::nullopt;
}

// Why a FAT copy is not one a writer can trust: entry 0 repeats the media
// byte, entry 1 holds an end-of-chain value.
std::optional<std::string> reserved_entries_reason(FatEntries& entries, std::uint32_t copy,
                                                   const FatLayout& layout) {
  const auto media_entry = entries(0);
  const auto end_entry = entries(1);
  if (!media_entry || !end_entry) return fat_text(copy) + " cannot be read";
  const std::uint32_t all = layout.bits == 32 ? 0x0FFFFFFF : (1u << layout.bits) - 1;
  if ((*media_entry & 0xFF) != layout.media || (*media_entry | 0xFF) != all) {
    char media[8];
    std::snprintf(media, sizeof media, "0x%02x", layout.media);
    return fat_text(copy) + " does not begin with the media byte " + media;
  }
  if (*end_entry < end_of_chain(layout))
    return fat_text(copy) + " holds no end-of-chain value in entry 1";
  return std::nullopt;
}

// The bytes of the directory whose chain starts at `first` (0: the fixed
// root directory of FAT12/16), as far as a directory can reach.
std::optional<Bytes> directory_bytes(const VolumeRead& read, const FatLayout& layout,
                                     std::uint32_t first) {
  if (first == 0)
    return read_bytes(read, layout.root_start * FAT_SECTOR_SIZE,
                      layout.root_sectors * FAT_SECTOR_SIZE);
  FatEntries entries(read, layout);
  const std::uint64_t most_clusters =
      (MAX_DIRECTORY_ENTRIES * ENTRY_SIZE + cluster_bytes(layout) - 1) / cluster_bytes(layout);
  const auto clusters = chain(entries, layout, first, most_clusters);
  if (!clusters) return std::nullopt;
  Bytes bytes;
  for (const std::uint32_t cluster : *clusters) {
    const auto part =
        read_bytes(read, sector_of(layout, cluster) * FAT_SECTOR_SIZE, cluster_bytes(layout));
    if (!part) return std::nullopt;
    bytes.insert(bytes.end(), part->begin(), part->end());
  }
  return bytes;
}

// Why the target clusters must be kept: one lies in the chain of the root
// directory or of an entry of a directory reached from it. Every directory
// is walked once, each as far as the reader looks into one.
std::optional<std::string> directories_reason(const VolumeRead& read, const FatLayout& layout,
                                              std::vector<FatEntries>& copies,
                                              const Targets& targets) {
  struct Directory {
    std::uint32_t first;  // 0: the fixed root directory
    std::string path;     // "" for the root
  };
  std::vector<Directory> pending{{layout.bits == 32 ? layout.root_cluster : 0, ""}};
  if (layout.bits == 32)
    if (auto reason =
            chain_reason(copies, layout, targets, layout.root_cluster, "its root directory"))
      return reason;
  std::unordered_set<std::uint32_t> walked{pending.front().first};
  while (!pending.empty()) {
    const Directory directory = std::move(pending.back());
    pending.pop_back();
    const auto bytes = directory_bytes(read, layout, directory.first);
    if (!bytes)
      return directory.path.empty() ? "its root directory cannot be read"
                                    : "its directory " + directory.path + " cannot be read";
    for (std::size_t at = 0; at + ENTRY_SIZE <= bytes->size(); at += ENTRY_SIZE) {
      const ByteView entry = ByteView(*bytes).subspan(at, ENTRY_SIZE);
      if (entry[0] == 0) break;
      const std::uint8_t attributes = entry[11];
      if (entry[0] == DELETED || entry[0] == '.' || (attributes & 0x3F) == LONG_NAME ||
          (attributes & VOLUME_LABEL) != 0)
        continue;
      const std::uint32_t high = layout.bits == 32 ? get_le16(entry.data() + 20) << 16 : 0;
      const std::uint32_t first = high | get_le16(entry.data() + 26);
      if (first == 0) continue;
      const std::string path = directory.path + "/" + entry_name(entry);
      if (auto reason = chain_reason(copies, layout, targets, first, path)) return reason;
      if ((attributes & DIRECTORY) != 0 && walked.insert(first).second)
        pending.push_back({first, path});
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal_to_write(const VolumeRead& read, const FatLayout& layout,
                                            std::span<const std::uint64_t> targets) {
  if (layout.bits == 32) {
    // A sector the system reads as FSInfo or as the boot sector's copy must
    // never be one a UF2 block lands in.
    if (layout.fsinfo_sector >= layout.fat_start)
      return "its FSInfo sector (" + std::to_string(layout.fsinfo_sector) +
             ") lies outside its reserved sectors";
    if (layout.backup_boot_sector >= layout.fat_start)
      return "its backup boot sector (" + std::to_string(layout.backup_boot_sector) +
             ") lies outside its reserved sectors";
  }
  Targets wanted;
  for (const std::uint64_t sector : targets) {
    if (sector < layout.data_start || sector >= layout.total_sectors)
      return "sector " + std::to_string(sector) + " lies outside its data area";
    const auto cluster =
        static_cast<std::uint32_t>((sector - layout.data_start) / layout.sectors_per_cluster + 2);
    if (wanted.clusters.empty() || wanted.clusters.back() != cluster)
      wanted.clusters.push_back(cluster);
  }
  std::sort(wanted.clusters.begin(), wanted.clusters.end());
  wanted.clusters.erase(std::unique(wanted.clusters.begin(), wanted.clusters.end()),
                        wanted.clusters.end());

  std::vector<FatEntries> copies;
  for (std::uint32_t copy = 0; copy < layout.fat_count; ++copy)
    copies.emplace_back(read, layout, copy);
  for (std::uint32_t copy = 0; copy < copies.size(); ++copy)
    if (auto reason = reserved_entries_reason(copies[copy], copy, layout)) return reason;
  for (const std::uint32_t cluster : wanted.clusters)
    for (std::uint32_t copy = 0; copy < copies.size(); ++copy) {
      const auto entry = copies[copy](cluster);
      if (!entry) return fat_text(copy) + " cannot be read";
      if (*entry != 0)
        return copy == 0 ? cluster_text(cluster) + " is in use"
                         : "its FAT copies disagree about " + cluster_text(cluster);
    }
  return directories_reason(read, layout, copies, wanted);
}

}  // namespace uf2kit
