// One conversion planned whole: which conversion an input gets, what it
// makes, where that starts, and a way to stream it, every check that could
// refuse the input made before the first byte is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/carray.h>
#include <uf2kit/format.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

// What a conversion makes.
enum class OutputKind {
  uf2,     // UF2 blocks
  binary,  // a flat binary image
  carray,  // C source defining a byte array
};

// The file name extension of an output kind: "uf2", "bin" or "h".
std::string_view extension(OutputKind kind);

struct ConversionSettings {
  // Where a binary image's first byte goes, and what the plan reports as the
  // start address when the input gives none. Wide, as a user may type any
  // number: it must fit 32 bits only once a block carries it.
  std::int64_t appstartaddr = DEFAULT_APPSTARTADDR;
  // The family ID every UF2 block carries; none leaves it out. Wide for the
  // same reason as appstartaddr.
  std::optional<std::int64_t> familyid;
  // A binary image becomes C array source named carray_name (a C identifier)
  // instead of UF2.
  bool carray = false;
  std::string carray_name{DEFAULT_CARRAY_NAME};
  // How a refusal names appstartaddr and familyid: as the user wrote them.
  // Empty: in hexadecimal.
  std::string base_text;
  std::string family_text;
};

// Makes an output by handing its pieces, in order, to the sink it is given,
// the same bytes each time it is called.
using ByteSource = std::function<void(const ByteSink& sink)>;

// The one conversion an input gets, checked and measured.
struct Conversion {
  Format input;
  OutputKind output;
  std::uint64_t size;          // of the output, in bytes
  std::int64_t start_address;  // of the output's first byte; appstartaddr when the input gives none
  ByteSource write;  // the output in pieces of at most MAX_PIECE_SIZE; valid while the input lives
};

// Picks the conversion by the input's format: a UF2 file is unpacked to a
// binary image; ELF, Intel HEX and S-record data become UF2; a binary image
// becomes C array source when asked for, else UF2. A text that begins with
// ':' but is not Intel HEX is refused (refuse_broken_hex) rather than taken as
// a raw image. Throws ConversionError when the input or the settings cannot
// be converted; once planned, writing cannot fail but for the sink. Blocks a
// UF2 file skips are named to `notices` while planning.
Conversion plan_conversion(ByteView input, const ConversionSettings& settings,
                           const NoticeSink& notices);

// The same, for an input whose format detect_format gave already: detection
// costs a pass over a large text.
Conversion plan_conversion(ByteView input, Format format, const ConversionSettings& settings,
                           const NoticeSink& notices);

}  // namespace uf2kit
