// The sectors a block-device volume gets written into, on any volume image,
// checked against a FAT decoder of this target's own. The input is the
// volume's first bytes; the rest of a 64 MiB volume reads as zeros. Whenever
// the writer's checks let the volume be written, every sector handed out
// must lie in the data area, in ascending order, in a cluster that every FAT
// copy marks free and that no chain of the root directory or of any entry of
// any directory reached from it (as any copy gives the chain) passes through.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "drives/fat_reader.h"
#include "fuzz/volume_input.h"

namespace {

struct Volume {
  std::span<const std::uint8_t> input;

  std::uint8_t byte(std::uint64_t at) const { return at < input.size() ? input[at] : 0; }
  std::uint32_t u16(std::uint64_t at) const { return byte(at) | byte(at + 1) << 8; }
  std::uint32_t u32(std::uint64_t at) const { return u16(at) | u16(at + 2) << 16; }
};

// The volume as this target reads its boot sector and FATs.
struct Model {
  Volume volume;
  int bits = 0;
  std::uint64_t reserved = 0, fats = 0, fat_sectors = 0, root_start = 0, root_sectors = 0;
  std::uint64_t data_start = 0, clusters = 0, per_cluster = 0, total = 0;
  std::uint32_t root_cluster = 0;

  std::uint32_t entry(std::uint64_t copy, std::uint32_t cluster) const {
    const std::uint64_t fat = (reserved + copy * fat_sectors) * 512;
    if (bits == 12) {
      const std::uint32_t pair = volume.u16(fat + cluster + cluster / 2);
      return cluster % 2 ? pair >> 4 : pair & 0xFFF;
    }
    if (bits == 16) return volume.u16(fat + cluster * 2);
    return volume.u32(fat + cluster * 4) & 0x0FFFFFFF;
  }
  bool is_cluster(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusters; }
  std::uint32_t last_value() const {  // entries above it end a chain or mark a bad cluster
    return bits == 12 ? 0xFF6 : bits == 16 ? 0xFFF6 : 0x0FFFFFF6;
  }

  // Every cluster of the chain from `first` in FAT copy `copy`, up to its
  // end, a free or bad entry, the volume's edge or a cluster met before.
  std::vector<std::uint32_t> chain(std::uint64_t copy, std::uint32_t first) const {
    std::vector<std::uint32_t> clusters_met;
    std::set<std::uint32_t> seen;
    for (std::uint32_t c = first; is_cluster(c) && seen.insert(c).second;) {
      clusters_met.push_back(c);
      const std::uint32_t next = entry(copy, c);
      if (next == 0 || next > last_value()) break;
      c = next;
    }
    return clusters_met;
  }
};

bool decode(Model& m, const uf2kit::FatLayout& layout) {
  const Volume& v = m.volume;
  m.per_cluster = v.byte(13);
  m.reserved = v.u16(14);
  m.fats = v.byte(16);
  const std::uint64_t root_entries = v.u16(17);
  m.total = v.u16(19) != 0 ? v.u16(19) : v.u32(32);
  m.fat_sectors = v.u16(22) != 0 ? v.u16(22) : v.u32(36);
  m.root_start = m.reserved + m.fats * m.fat_sectors;
  m.root_sectors = (root_entries * 32 + 511) / 512;
  m.data_start = m.root_start + m.root_sectors;
  if (m.per_cluster == 0 || m.data_start >= m.total) return false;
  m.clusters = (m.total - m.data_start) / m.per_cluster;
  m.bits = v.u16(22) == 0 ? 32 : m.clusters > 0xFF4 ? 16 : 12;
  m.root_cluster = m.bits == 32 ? v.u32(44) : 0;
  // The reader must have seen the same volume.
  return layout.bits == m.bits && layout.data_start == m.data_start &&
         layout.cluster_count == m.clusters && layout.fat_start == m.reserved &&
         layout.fat_count == m.fats && layout.fat_sectors == m.fat_sectors;
}

// Every cluster a chain of the root directory or of a directory entry
// reached from it passes through, in any FAT copy.
std::set<std::uint32_t> used_clusters(const Model& m) {
  std::set<std::uint32_t> used;
  const auto add_chains = [&](std::uint32_t first) {
    for (std::uint64_t copy = 0; copy < m.fats; ++copy)
      for (const std::uint32_t c : m.chain(copy, first)) used.insert(c);
  };
  std::vector<std::uint32_t> pending{m.root_cluster};  // 0: the fixed root directory
  std::set<std::uint32_t> walked{m.root_cluster};
  if (m.bits == 32) add_chains(m.root_cluster);
  while (!pending.empty()) {
    const std::uint32_t directory = pending.back();
    pending.pop_back();
    std::vector<std::uint64_t> offsets;  // of each entry, in order
    if (directory == 0) {
      for (std::uint64_t i = 0; i < m.root_sectors * 512 / 32; ++i)
        offsets.push_back(m.root_start * 512 + i * 32);
    } else {
      for (const std::uint32_t c : m.chain(0, directory))
        for (std::uint64_t i = 0; i < m.per_cluster * 512 / 32; ++i)
          offsets.push_back((m.data_start + (c - 2) * m.per_cluster) * 512 + i * 32);
    }
    if (offsets.size() > 65536) offsets.resize(65536);  // no directory holds more
    for (const std::uint64_t at : offsets) {
      const std::uint8_t first_byte = m.volume.byte(at);
      if (first_byte == 0) break;
      const std::uint8_t attributes = m.volume.byte(at + 11);
      if (first_byte == 0xE5 || first_byte == '.' || (attributes & 0x3F) == 0x0F ||
          (attributes & 0x08) != 0)
        continue;
      const std::uint32_t first =
          m.volume.u16(at + 26) | (m.bits == 32 ? m.volume.u16(at + 20) << 16 : 0);
      if (first == 0) continue;
      add_chains(first);
      if ((attributes & 0x10) != 0 && walked.insert(first).second) pending.push_back(first);
    }
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace uf2kit;
  const std::span<const std::uint8_t> input(data, size);
  const VolumeRead read = fuzz::volume_of(input);
  const auto layout = read_fat_layout(read, fuzz::VOLUME_BYTES);
  if (!layout) return 0;
  const auto free = free_sectors(read, *layout, 64);
  if (!free || refusal_to_write(read, *layout, free->sectors)) return 0;

  Model model{Volume{input}};
  if (!decode(model, *layout)) std::abort();
  if (!std::is_sorted(free->sectors.begin(), free->sectors.end()) ||
      std::adjacent_find(free->sectors.begin(), free->sectors.end()) != free->sectors.end())
    std::abort();
  const std::set<std::uint32_t> used = used_clusters(model);
  for (const std::uint64_t sector : free->sectors) {
    if (sector < model.data_start || sector >= model.total) std::abort();
    const auto cluster =
        static_cast<std::uint32_t>((sector - model.data_start) / model.per_cluster + 2);
    if (!model.is_cluster(cluster) || used.count(cluster) != 0) std::abort();
    for (std::uint64_t copy = 0; copy < model.fats; ++copy)
      if (model.entry(copy, cluster) != 0) std::abort();
  }
  // FSInfo and the boot sector's copy lie where no block goes.
  if (model.bits == 32 &&
      (model.volume.u16(48) >= model.reserved || model.volume.u16(50) >= model.reserved))
    std::abort();
  return 0;
}
