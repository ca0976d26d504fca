// Gathers the address runs an image's records cover, for DataImageInfo.
#pragma once

#include <cstdint>
#include <vector>

#include <uf2kit/image_info.h>

namespace uf2kit {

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

}  // namespace uf2kit
