/*
 * Records address runs in file order as records arrive, and leaves sorting and merging to the
 * moment the list is asked for.
 */
#include "formats/address_ranges.h"

#include <algorithm>

#include <uf2kit/image_info.h>

namespace uf2kit {

void AddressRanges::add(std::uint64_t address, std::uint64_t length) {
  if (length == 0) return;
  if (!runs_.empty() && runs_.back().end == address) {
    runs_.back().end += length;
    return;
  }
  runs_.push_back({address, address + length});
}

std::vector<AddressRange> AddressRanges::merged() const {
  std::vector<Run> runs = runs_;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  std::vector<AddressRange> ranges;
  for (const Run& run : runs) {
    if (!ranges.empty() && run.first <= ranges.back().end) {
      // A run lying inside the range before it must not shorten it: after 0x100-0x400, a run
      // 0x200-0x300 leaves the end at 0x400.
      ranges.back().end = std::max(ranges.back().end, run.end);
    } else {
      // Every reader's addresses start within 32 bits; only an end may pass them.
      ranges.push_back({static_cast<std::uint32_t>(run.first), run.end});
    }
  }
  return ranges;
}

}  // namespace uf2kit
