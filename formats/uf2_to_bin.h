// UF2 -> flat binary image.
#pragma once

#include "formats/bytes.h"
#include "formats/notice.h"
#include "formats/run_state.h"

namespace uf2kit {

inline constexpr std::int64_t UF2_MAX_PADDING = 10 * 1024 * 1024;

// Unpacks the blocks into one image starting at the first taken block's
// address, zero-filling the gaps between blocks. Sets state.appstartaddr to
// that first address; leaves it alone when no block is taken. A block with a
// bad magic is skipped with a notice; a block flagged "not main flash" is
// passed over silently. Throws ConversionError, naming the block's byte
// offset, on an oversized payload, a block out of order, a gap over 10 MiB or
// a gap that is not a whole number of words.
Bytes convert_from_uf2(ByteView buf, RunState& state, const NoticeSink& notice);

}  // namespace uf2kit
