// One run of the program, top to bottom, in the order a user sees it happen.
#pragma once

#include <iosfwd>

#include "cli/options.h"
#include <uf2kit/conversion.h>

namespace uf2kit {

// True when the run's output goes to standard output (--output -). Every
// other line the run prints then goes to standard error, so that standard
// output carries the data alone.
bool writes_data_to_standard_output(const Options& options);

// The conversion settings the options give: the start address and family
// checked as numbers and kept wide, with the text typed to name them in a
// message. Throws Failure for a value that is no number, or no family name.
ConversionSettings settings_from(const Options& options);

// Runs the whole flow after a successful parse: touches the board's serial
// port when asked, then lists the drives, describes the input, or converts it
// and delivers it to a file, standard output or the drives (waiting for their
// restart when asked). `out` is standard output and `err` standard error;
// progress lines go to `out` unless the data does, and what the drive search
// has to say goes to `err`. Returns normally for status 0; any other status
// comes as Failure (also for a skipped drive, named when it was skipped),
// a library error or a standard one.
void run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace uf2kit
