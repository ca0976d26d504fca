// Motorola S-record text -> the memory it describes.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// True when the first line of the record text that is not blank (see
// is_hex) starts as a record does, after any spaces and tabs: 'S' in either
// case, a record-type digit and at least two letters or digits. The rest is
// read_srec's to check: a text that starts as S-record text is S-record, and
// a flaw in it (text after a record, a comment line, a stray byte) is
// refused rather than the text taken for a binary image.
bool is_srec(ByteView buf);

// Collects the data records into pages, as read_hex does: S1, S2 and S3 data
// at 16-, 24- and 32-bit addresses; S0 (header) and S5/S6 (record counts) carry
// nothing to flash; S7, S8 or S9 ends the data, and nothing after it is read.
// The start address is the first data record's address.
//
// Every record before the termination record is checked as S-record tools
// do: throws ConversionError naming the line (and the column, for a
// character) when a character is not a digit (a CR-only line end included),
// a line does not start with 'S' or 's', the digits are odd in number, the byte
// count or checksum is wrong, the type is unknown (S4) or the record is too
// short for its address. Lines may end in LF or CRLF and carry trailing
// spaces and tabs, blank lines are passed over, and the text may begin with
// a UTF-8 byte-order mark and end with a Ctrl-Z (0x1A) and NUL bytes. The
// termination record ends with its last digit; nothing after it is read.
PageImage read_srec(std::string_view text);

// The same, read from an input piece by piece: only the pages and a few
// pieces of text are held at a time.
PageImage read_srec(const InputSource& input);

}  // namespace uf2kit
