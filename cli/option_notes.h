// Notes for options that the chosen mode of the run leaves unused: every
// option given is either used or named on standard error.
#pragma once

#include <iosfwd>

#include "cli/options.h"

namespace uf2kit {

// With --list: one line naming INPUT and each option the listing does not
// use. With --info or --convert: one line for each of --device, --select,
// --wait, --touch and --expect-restart, which only choose and follow the
// drives flashed. With --info also one for each of --output, --convert,
// --family, --carray and --name, which only shape the output. Nothing
// otherwise.
void note_options_unused_by_mode(const Options& options, std::ostream& err);

}  // namespace uf2kit
