// One conversion planned whole: which conversion an input gets, what it
// makes, where that starts, and a way to stream it, every check that could
// refuse the input made before the first byte is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/carray.h>
#include <uf2kit/format.h>
#include <uf2kit/image_info.h>
#include <uf2kit/input.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

// What a conversion makes.
enum class OutputKind {
  uf2,     // UF2 blocks
  binary,  // a flat binary image
  carray,  // C source defining a byte array
  hex,     // Intel HEX text
  srec,    // Motorola S-record text
};

// The file name extension of an output kind: "uf2", "bin", "h", "hex" or "srec".
std::string_view extension(OutputKind kind);

// The output kind a name chooses, as -O takes it: "uf2", "bin", "hex",
// "srec" or "c", or objcopy's "binary" and "ihex"; none for any other name.
std::optional<OutputKind> output_kind_named(std::string_view name);

// The names output_kind_named takes first for each kind, in order: "uf2, bin, hex, srec, c".
std::string output_kind_names();

struct ConversionSettings {
  // Where a binary image's first byte goes, and what the plan reports as the
  // start address when the input gives none. Wide, as a user may type any
  // number: it must fit 32 bits only once a block carries it.
  std::int64_t appstartaddr = DEFAULT_APPSTARTADDR;
  // The family ID every UF2 block carries; none leaves it out. Wide for the
  // same reason as appstartaddr.
  std::optional<std::int64_t> familyid;
  // What the conversion makes; none: a UF2 input alone becomes a binary
  // image, a binary image alone C array source when `carray` is set, and
  // anything else UF2.
  std::optional<OutputKind> output;
  // Every byte an output holds that no input gives: the gaps of a binary
  // image and C array, the unused bytes of a UF2 page.
  std::uint8_t gap_fill = 0;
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

// One input of a conversion.
struct ConversionInput {
  // A buffer, or a file read piece by piece.
  InputSource source;
  std::optional<Format> format;  // none: detect_format
  // Where a binary image's first byte goes; none: the settings' appstartaddr.
  // Refused for an input that carries its own addresses.
  std::optional<std::int64_t> address = {};
  // How refusals and notes name the input: as the user typed it.
  std::string name = "input";
};

// The one conversion the inputs get, checked and measured.
struct Conversion {
  Format input;  // of the first input
  OutputKind output;
  std::uint64_t size;          // of the output, in bytes
  std::int64_t start_address;  // of the output's first byte; appstartaddr when the input gives none
  // The output in pieces of at most MAX_PIECE_SIZE; valid while the input
  // lives. Throws what the input's read_at throws.
  ByteSource write;
  // The UF2 blocks a board is given for the same image: a UF2 input alone
  // as it is, else UF2 as the conversion makes it. Not set for C array
  // source asked for by `carray`, which has no place on a board.
  ByteSource blocks = {};
  std::uint64_t blocks_size = 0;
  // True when `blocks` are a UF2 input's own bytes, as they came.
  bool blocks_as_input = false;
  // Said on standard error when the output or the blocks are UF2 written
  // from a UF2 input of several runs: they are numbered as one.
  std::optional<std::string> runs_note = {};
  // The address runs of the image gathered from the inputs, ascending; empty
  // when one input is converted the way it always was.
  std::vector<AddressRange> ranges = {};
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

// Several inputs, or one with an address or an output kind chosen. One input
// without either is converted as above. Otherwise the inputs' bytes are
// gathered by address into one image (a UF2 input gives its main-flash
// blocks' payloads, of the family picked when it holds several) and the
// output is written from it: UF2 of its 256-byte pages in ascending order,
// numbered as one run; a binary image or C array from its lowest address to
// its highest, gaps filled; Intel HEX or S-record of the bytes it holds. A
// UF2 input alone written as UF2 keeps its blocks, numbered as one run.
// Throws ConversionError when an input refuses, two inputs give one address,
// a binary image would fill a gap of more than 10 MiB, a UF2 input holds
// several families and none is picked, or an address is given to an input
// that carries its own.
Conversion plan_conversion(std::span<const ConversionInput> inputs,
                           const ConversionSettings& settings, const NoticeSink& notices);

// The same for Intel HEX text, built whole in memory: one block per page, in
// the order the pages first receive data. Sets settings.appstartaddr to the
// start address, the first data record's address (left as it is when there
// is none).
Bytes convert_from_hex_to_uf2(std::string_view text, ConversionSettings& settings);

}  // namespace uf2kit
