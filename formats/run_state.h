// The two values a run carries from the command line into the conversions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace uf2kit {

inline constexpr std::int64_t DEFAULT_APPSTARTADDR = 0x2000;

struct RunState {
  // Target address of the image's first byte. Set from --base; the UF2
  // reader and the HEX converter replace it with the first address they take.
  // Signed and wide: --base admits a sign and values outside 32 bits, which
  // only fail once a block would be encoded with them.
  std::int64_t appstartaddr = DEFAULT_APPSTARTADDR;
  // UF2 family ID; zero means no family. Held wide for the same reason.
  std::int64_t familyid = 0;
};

// A conversion met input or settings it cannot encode. The message is the
// whole text the user sees on standard error; the run ends with status 1.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An address or ID as the user reads it: lower-case hexadecimal with the sign
// before the prefix, as in 0x2000 or -0x5.
std::string format_hex(std::int64_t value);

}  // namespace uf2kit
