#include "formats/run_state.h"

#include <cstdio>

namespace uf2kit {

std::string format_hex(std::int64_t value) {
  // Negate in unsigned arithmetic so that the most negative value survives.
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  char text[24];
  std::snprintf(text, sizeof text, "%s0x%llx", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude));
  return text;
}

}  // namespace uf2kit
