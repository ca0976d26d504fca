// Raw binary image -> UF2.
#pragma once

#include "formats/bytes.h"
#include "formats/run_state.h"

namespace uf2kit {

// Cuts the image into 256-byte pages (the last one zero-padded) and encodes
// page n as block n targeting state.appstartaddr + 256 * n. Throws
// ConversionError when an address or the family ID does not fit 32 bits.
Bytes convert_to_uf2(ByteView file_content, const RunState& state);

}  // namespace uf2kit
