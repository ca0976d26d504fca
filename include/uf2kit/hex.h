// Intel HEX text -> the memory it describes.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// True when the buffer is non-empty, starts with ':' and, up to and including
// its end-of-file record (type 01) or to its end when it has none, holds
// nothing but ':', hexadecimal digits, CR and LF, with what real tools add
// besides: spaces and tabs at the end of a line (after which only more of
// them, CR or LF may follow on that line), lines that are blank or hold only
// spaces and tabs, and one Ctrl-Z (0x1A) as the very last byte. The
// end-of-file record ends with its last digit; whatever follows it (padding,
// comments, other bytes) is never read.
bool is_hex(ByteView buf);

// Throws ConversionError when `input` is a text that begins with ':' but is
// not Intel HEX (is_hex fails), naming the line and the first character that
// breaks the HEX rules; does nothing for any other input. A "text" here is an
// input whose every byte is printable ASCII (0x20 to 0x7E), a tab, CR or LF,
// or a Ctrl-Z as the last byte: a raw binary image that happens to begin with
// 0x3A nearly always holds some other byte, and is left to be encoded as it is.
void refuse_broken_hex(ByteView input);

// True when the text holds an end-of-file record (a line that begins with
// ':' and ten or more digits of record type 01).
bool has_end_of_file_record(std::string_view text);

// Collects the data records into pages. Honours extended linear (type 4) and
// extended segment (type 2) addresses and stops at the end-of-file record;
// other record types carry nothing to flash. The start address is the first
// data record's address. Spaces and tabs ending a line and a final Ctrl-Z are
// passed over. Every record is checked: throws ConversionError, naming the
// line, when a character is not a digit, the digits are odd in number, the
// byte count does not match the data bytes, the checksum does not add up, or
// a segment address does not start a 64 KiB region.
PageImage read_hex(std::string_view text);

}  // namespace uf2kit
