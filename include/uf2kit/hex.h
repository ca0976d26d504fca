// Intel HEX text -> the memory it describes.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// True when the first line of the record text that is not blank starts as an
// Intel HEX record does: ':' and the two digits of a byte count, after any
// spaces and tabs. The record text is the input without a UTF-8 byte-order
// mark at its start and without NUL bytes after its last line; blank lines
// (spaces, tabs, CR) before the first record are passed over. What follows
// is read_hex's to check: a text that starts as Intel HEX is Intel HEX, and
// a flaw in it is refused rather than the text taken for a binary image.
bool is_hex(ByteView buf);

// Throws ConversionError when `input` is a text whose first line that is not
// blank begins with ':' (after any spaces and tabs) but is not Intel HEX
// (is_hex fails), naming the line and the first character that breaks the
// HEX rules; does nothing for any other input. A "text" here is an input
// whose every byte is printable ASCII (0x20 to 0x7E), a tab, CR or LF, or a
// Ctrl-Z as the last byte, once a UTF-8 byte-order mark and NUL padding are
// left out: a raw binary image that happens to begin with 0x3A nearly always
// holds some other byte, and is left to be encoded as it is.
void refuse_broken_hex(ByteView input);

// True when the text holds an end-of-file record (a line that begins with
// ':' and ten or more digits of record type 01).
bool has_end_of_file_record(std::string_view text);

// Collects the data records into pages. Honours extended linear (type 4) and
// extended segment (type 2) addresses and stops at the end-of-file record;
// other record types carry nothing to flash. The start address is the first
// data record's address. A UTF-8 byte-order mark, NUL bytes after the last
// line, blank lines, spaces and tabs ending a line and a final Ctrl-Z are
// passed over. Every byte before the end-of-file record is checked: throws
// ConversionError, naming the line and column, for a character that has no
// place in HEX text (a stray or non-text byte, a comment line, text after a
// record), and naming the line when a line does not begin with ':' or a
// record's character is not a digit, the digits are odd in number, the
// byte count does not match the data bytes, the checksum does not add up, or
// a segment address does not start a 64 KiB region.
PageImage read_hex(std::string_view text);

// The same, read from an input piece by piece: only the pages and a few
// pieces of text are held at a time.
PageImage read_hex(const InputSource& input);

// refuse_broken_hex for an input read piece by piece.
void refuse_broken_hex(const InputSource& input);

}  // namespace uf2kit
