// Record text (Intel HEX, S-record) as the readers and detection take it,
// however the file starts and ends.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>

namespace uf2kit {

// The record text within an input: a UTF-8 byte-order mark at the start, and
// the NUL bytes after the last line (the padding of a transfer cut short or
// of a fixed-size store), are not part of it. Lines keep their numbers.
std::string_view record_text(std::string_view input);
ByteView record_text(ByteView input);

// The first line of `text` (without its line feed) that holds anything but
// spaces, tabs and CR; empty when there is none. Blank lines before the
// first record are passed over, and nothing else.
std::string_view first_content_line(std::string_view text);

// True for a space, tab or CR: what a blank line may hold.
inline bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace uf2kit
