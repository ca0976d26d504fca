// A fuzz input as the first bytes of a volume of VOLUME_BYTES whose rest
// reads as zeros, so that a short input can describe a large volume.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "drives/fat_reader.h"

namespace uf2kit::fuzz {

inline constexpr std::uint64_t VOLUME_BYTES = std::uint64_t{64} << 20;

// Reads the volume; a read beyond its end is a fault of the reader.
inline VolumeRead volume_of(std::span<const std::uint8_t> input) {
  return [input](std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset > VOLUME_BYTES || into.size() > VOLUME_BYTES - offset) std::abort();  // beyond it
    std::fill(into.begin(), into.end(), 0);
    if (offset < input.size()) {
      const std::size_t shown = std::min<std::uint64_t>(input.size() - offset, into.size());
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), shown, into.begin());
    }
    return true;
  };
}

}  // namespace uf2kit::fuzz
