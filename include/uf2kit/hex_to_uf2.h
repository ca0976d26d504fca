// Intel HEX text -> UF2.
#pragma once

#include <optional>
#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// True when the buffer is non-empty, starts with ':' and holds nothing but
// ':', hexadecimal digits, CR and LF.
bool is_hex(ByteView buf);

// Collects the data records into pages. Honours extended linear (type 4) and
// extended segment (type 2) addresses and stops at the end-of-file record;
// other record types carry nothing to flash. The start address is the first
// data record's address. Throws ConversionError, naming the line, on a
// malformed record or a segment address that does not start a 64 KiB region.
PageImage read_hex(std::string_view text);

struct Uf2Image {
  Bytes uf2;
  std::optional<std::uint32_t> start_address;  // none when no data record was met
};

// read_hex, then one block per page, built whole in memory.
Uf2Image convert_from_hex_to_uf2(std::string_view text, std::optional<std::uint32_t> familyid);

}  // namespace uf2kit
