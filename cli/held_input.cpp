/*
 * Wraps bytes in memory as an input whose read_at shares ownership of them, so they live as long
 * as any copy of it.
 */
#include <algorithm>
#include <memory>
#include <utility>

#include "cli/input_files.h"

namespace uf2kit {

InputSource held_input(LargeBytes bytes) {
  auto held = std::make_shared<const LargeBytes>(std::move(bytes));
  InputSource input{ByteView(*held)};
  input.read_at = [held](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::copy_n(held->begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
  };
  return input;
}

}  // namespace uf2kit
