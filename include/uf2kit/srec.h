// Motorola S-record text -> the memory it describes.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// True when the buffer starts with 'S' and a record-type digit and every line
// is a record ('S' followed by hexadecimal digits) or blank. Like Intel HEX
// (is_hex), a line may end in LF or CRLF, may carry trailing spaces or tabs,
// and the text may end with a Ctrl-Z (0x1A).
bool is_srec(ByteView buf);

// Collects the data records into pages, as read_hex does: S1, S2 and S3 data
// at 16-, 24- and 32-bit addresses; S0 (header) and S5/S6 (record counts) carry
// nothing to flash; S7, S8 or S9 ends the data, and nothing after it is read.
// The start address is the first data record's address.
//
// Every record is checked as S-record tools do: throws ConversionError naming
// the line when its byte count or checksum is wrong, its digits are odd in
// number or not hexadecimal, its type is unknown (S4) or it is too short for
// its address.
PageImage read_srec(std::string_view text);

}  // namespace uf2kit
