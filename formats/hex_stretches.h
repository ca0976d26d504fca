// Intel HEX text read by several threads, each on its own stretch of lines.
#pragma once

#include <cstddef>
#include <string_view>

#include <uf2kit/pages.h>

namespace uf2kit {

// What read_hex makes of `text`, read as `count` stretches of about equal
// size, each starting at a line, one thread each; the same pages in the same
// order and the same start address as one thread reads, the same refusal.
// read_hex reads each window of its text (see record_windows.h) of 1 MiB or
// more so, with a stretch per core (at most 8).
PageImage read_hex_in_stretches(std::string_view text, std::size_t count);

}  // namespace uf2kit
