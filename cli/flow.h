// One run of the program, top to bottom, in the order a user sees it happen.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cli/files.h"
#include "cli/options.h"
#include <uf2kit/bytes.h>
#include <uf2kit/carray.h>
#include <uf2kit/format.h>

namespace uf2kit {

// What a run writes: it names the conversion in the summary line and gives
// the default output name its extension.
enum class OutputKind { uf2, binary, carray };

// "uf2", "bin" or "h".
std::string_view extension(OutputKind kind);

// The start address and family as the command line gave them: wide, since
// the integer syntax admits a sign and any size, and with the text typed, to
// name them in a message.
struct CommandSettings {
  std::int64_t appstartaddr;
  std::string base_text;  // empty for the default
  std::int64_t familyid;  // 0: no family
  std::string family_text;
  bool carray = false;
  std::string carray_name{DEFAULT_CARRAY_NAME};  // a C identifier
};

// The one conversion a run makes, checked and measured, ready to be written
// to each destination.
struct Conversion {
  Format input;
  OutputKind output;
  std::uint64_t size;          // of the output, in bytes
  std::int64_t start_address;  // as the summary line shows it
  Producer write;              // the output, in pieces; valid while the input lives
  // The lowest target address of the UF2 blocks made; none for other
  // outputs and for no block.
  std::optional<std::uint64_t> lowest_block_address;
};

// Picks the conversion by the input's format, as detect_format gives it
// (the caller has it already, and looking costs a pass over a HEX input):
// UF2, ELF, Intel HEX, S-record, then a C array when asked for, else a binary
// image to UF2; a text that is broken Intel HEX is refused. Every check that can
// refuse the input runs here, so writing cannot fail but for the
// destination. Skip notices go to `notices`.
Conversion plan_conversion(ByteView input, Format format, const CommandSettings& settings,
                           std::ostream& notices);

// True when the run's output goes to standard output (--output -). Every
// other line the run prints then goes to standard error, so that standard
// output carries the data alone.
bool writes_data_to_standard_output(const Options& options);

// Runs the whole flow after a successful parse: lists the drives, describes
// the input, or converts and delivers it. `out` is standard output and `err`
// standard error; progress lines go to `out` unless the data does, and what
// the drive search has to say goes to `err`. Returns normally for status 0;
// throws Failure or a library error.
void run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace uf2kit
