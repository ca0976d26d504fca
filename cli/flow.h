// One run of the program, top to bottom, in the order a user sees it happen.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "formats/bytes.h"
#include "formats/run_state.h"

namespace uf2kit {

// A user-facing error: its message goes to standard output and the run ends
// with status 1.
struct UserError {
  std::string message;
};

[[noreturn]] void error(const std::string& message);

// The result of the one conversion a run makes.
struct Conversion {
  std::string_view kind;  // "uf2", "bin" or "h": names the output and its default extension
  Bytes bytes;            // binary output
  std::string text;       // C array output
  ByteView output() const;
};

// Picks the conversion by content: UF2, then Intel HEX, then a C array when
// asked for, else a binary image to UF2. Skip notices go to `out`.
Conversion convert(ByteView input, bool carray, RunState& state, std::ostream& out);

// Runs the whole flow after a successful parse, printing progress lines to
// `out`. Returns normally for status 0; throws UserError or an exception
// whose message belongs on standard error (status 1).
void run(const Options& options, std::ostream& out);

}  // namespace uf2kit
