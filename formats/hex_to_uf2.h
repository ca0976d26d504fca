// Intel HEX text -> UF2.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "formats/bytes.h"
#include "formats/run_state.h"
#include "formats/uf2.h"

namespace uf2kit {

// One 256-byte page of target memory. The converter assembles its pages in
// place inside their output blocks and encodes them exactly as `encode` does.
class Block {
 public:
  explicit Block(std::int64_t addr) : addr(addr) {}

  // The page as one UF2 block. Throws ConversionError when the page's
  // address or the family ID does not fit 32 bits.
  std::array<std::uint8_t, UF2_BLOCK_SIZE> encode(std::uint32_t blockno, std::uint32_t numblocks,
                                                  std::int64_t familyid) const;

  std::int64_t addr;  // always a multiple of 256
  std::array<std::uint8_t, UF2_PAGE_SIZE> bytes{};
};

// True when the buffer is non-empty, starts with ':' and holds nothing but
// ':', hexadecimal digits, CR and LF.
bool is_hex(ByteView buf);

// Collects the data records into pages, in the order each page first
// appears, and encodes one block per page. Data returning to an earlier page
// is merged into that page; a later byte wins over an earlier one. Honours
// extended linear (type 4) and extended segment (type 2) addresses and stops
// at the end-of-file record. Sets state.appstartaddr to the first data
// record's address and leaves it alone when there is none. Throws
// ConversionError, naming the line, on a malformed record or a segment
// address that does not start a 64 KiB region.
Bytes convert_from_hex_to_uf2(std::string_view text, RunState& state);

}  // namespace uf2kit
