// What a mistyped name was probably meant to be.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace uf2kit {

// The known name that `typed` is closest to, counting edits (a letter put
// in, left out, changed, or two neighbours swapped) against each name and
// each beginning of it at least three letters long, as option names may be
// shortened: one edit at most for a typed word of up to four letters, two
// for a longer one. The first of equally close names; nothing when none is
// close enough.
std::optional<std::string_view> closest_name(std::string_view typed,
                                             std::span<const std::string_view> known);

}  // namespace uf2kit
