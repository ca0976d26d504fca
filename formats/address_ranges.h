// Gathers the address runs an image's records cover, for DataImageInfo, and
// turns a scan of data records into pages or into their description.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/block_encoding.h"
#include <uf2kit/image_info.h>
#include <uf2kit/pages.h>

namespace uf2kit {

inline constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;

class AddressRanges {
 public:
  // Notes `length` bytes at `address`. Records mostly follow one another, so
  // a run that continues the last one is extended in place.
  void add(std::uint64_t address, std::uint64_t length);

  // The runs in ascending order, overlapping and contiguous ones merged.
  std::vector<AddressRange> merged() const;

 private:
  struct Run {
    std::uint64_t first;
    std::uint64_t end;
  };
  std::vector<Run> runs_;
};

// `scan(on_data, on_start)` hands each data record's address and bytes to
// on_data, in file order, and the start address the file names to on_start.

// The records' bytes gathered into pages; the first record's address starts the image.
template <typename Scan>
PageImage pages_from_records(Scan&& scan, std::size_t expected_pages = 0) {
  PageImage pages;
  pages.reserve(expected_pages);
  scan(
      [&pages](auto address, ByteView data) {
        if (!pages.start_address) pages.start_address = static_cast<std::uint32_t>(address);
        pages.write(address, data);
      },
      [](std::uint32_t) {});
  return pages;
}

// What the records cover, how many bytes they carry, and the start address.
// Data past 4 GiB is refused as pages_from_records' pages are when they
// become UF2, with the same message: the first page the conversion would
// make past 4 GiB is in the first record that reaches there.
template <typename Scan>
DataImageInfo describe_records(Scan&& scan) {
  DataImageInfo info;
  AddressRanges ranges;
  std::optional<std::uint64_t> past_32_bits;  // the first such page
  scan(
      [&](std::uint64_t address, ByteView data) {
        ranges.add(address, data.size());
        info.data_bytes += data.size();
        ++info.records;
        if (!past_32_bits && !data.empty() && address + data.size() > FOUR_GIB)
          past_32_bits = std::max(address, FOUR_GIB) & ~std::uint64_t{UF2_PAGE_SIZE - 1};
      },
      [&info](std::uint32_t start) { info.entry = start; });
  if (past_32_bits) refuse_target_address(*past_32_bits);
  info.ranges = ranges.merged();
  return info;
}

}  // namespace uf2kit
