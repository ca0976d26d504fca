// The FAT reader over any volume image. The input is the volume's first
// bytes; the rest of a 64 MiB volume reads as zeros, so that a short input
// can describe a large volume. Every look must end without a fault, within
// the volume, and agree with itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "drives/fat_reader.h"

namespace {

constexpr std::uint64_t VOLUME_BYTES = std::uint64_t{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace uf2kit;
  const std::span<const std::uint8_t> input(data, size);
  const VolumeRead read = [input](std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset > VOLUME_BYTES || into.size() > VOLUME_BYTES - offset) std::abort();  // beyond it
    std::fill(into.begin(), into.end(), 0);
    if (offset < input.size()) {
      const std::size_t shown = std::min<std::uint64_t>(input.size() - offset, into.size());
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), shown, into.begin());
    }
    return true;
  };
  const auto layout = read_fat_layout(read, VOLUME_BYTES);
  if (!layout) return 0;
  if (layout->total_sectors * FAT_SECTOR_SIZE > VOLUME_BYTES ||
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
