// The FAT reader over any volume image. The input is the volume's first
// bytes; the rest of a 64 MiB volume reads as zeros, so that a short input
// can describe a large volume. Every look must end without a fault, within
// the volume, and agree with itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "drives/fat_reader.h"
#include "fuzz/volume_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace uf2kit;
  const std::span<const std::uint8_t> input(data, size);
  const VolumeRead read = fuzz::volume_of(input);
  const auto layout = read_fat_layout(read, fuzz::VOLUME_BYTES);
  if (!layout) return 0;
  if (layout->total_sectors * FAT_SECTOR_SIZE > fuzz::VOLUME_BYTES ||
      layout->data_start >= layout->total_sectors || layout->cluster_count == 0)
    std::abort();
  for (const char* name : {"INFO_UF2TXT", "CURRENT UF2"}) {
    const auto file = find_root_file(read, *layout, name);
    if (!file) continue;
    const auto start = read_fat_file_start(read, *layout, *file, 4096);
    if (start && (start->bytes.size() > 4096 ||
                  start->bytes.size() != std::min<std::uint64_t>(file->size, 4096) ||
                  start->ended != (file->size <= 4096)))
      std::abort();
  }
  const auto free = free_sectors(read, *layout, 64);
  if (free) {
    if (free->sectors.size() > 64 || !std::is_sorted(free->sectors.begin(), free->sectors.end()))
      std::abort();
    for (const std::uint64_t sector : free->sectors)
      if (sector < layout->data_start || sector >= layout->total_sectors) std::abort();
  }
  return 0;
}
