// Recognising an input's format by its content.
#pragma once

#include <string_view>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>

namespace uf2kit {

enum class Format {
  uf2,     // UF2 blocks
  elf,     // an ELF executable, as a linker writes it
  hex,     // Intel HEX text
  srec,    // Motorola S-record text
  binary,  // a raw image: anything else
};

// The format of `input`, tested in this order: UF2 (the two start magics),
// ELF (the magic 7F 'E' 'L' 'F'), Intel HEX (is_hex), S-record (is_srec),
// else a raw binary image. Never throws: a text that looks like broken Intel
// HEX comes out as binary, and refuse_broken_hex (<uf2kit/hex.h>) is
// what turns it into an error before it is encoded as a raw image.
Format detect_format(ByteView input);

// The same for an input read piece by piece, from its first FORMAT_HEAD
// bytes: enough for every format's first record or header.
inline constexpr std::size_t FORMAT_HEAD = std::size_t{64} << 10;
Format detect_format(const InputSource& input);

// True when `input` is UTF-16 text (little- or big-endian, with or without
// its byte-order mark) whose first line that is not blank, decoded, has the
// shape of an Intel HEX or S-record record. Such a file is record text saved
// in the wrong encoding, never a binary image. Any other input that starts
// FF FE or holds NUL bytes is not.
bool is_utf16_record_text(ByteView input);
// The same for an input read piece by piece, from its first FORMAT_HEAD bytes.
bool is_utf16_record_text(const InputSource& input);

// Throws ConversionError "The input is UTF-16 text; save it as ASCII or
// UTF-8" when is_utf16_record_text holds.
void refuse_utf16_text(ByteView input);
void refuse_utf16_text(const InputSource& input);

// "UF2", "ELF", "Intel HEX", "S-record" or "binary image".
std::string_view format_name(Format format);

}  // namespace uf2kit
