// Notes for inputs that are plainly not firmware: text, C source, a program
// built for a desktop or server processor. The run goes on as it would
// without them.
#pragma once

#include <iosfwd>
#include <string>

#include <uf2kit/bytes.h>
#include <uf2kit/elf.h>
#include <uf2kit/format.h>
#include <uf2kit/input.h>

namespace uf2kit {

// The shortest binary image of text alone that is taken for text.
inline constexpr std::size_t SHORTEST_TEXT = 64;

// True when `input` holds at least SHORTEST_TEXT bytes, each printable ASCII,
// a tab, a CR or an LF.
bool looks_like_text(ByteView input);

// True when the text holds "[]", then after it "=" and "{" (with only white
// space between them), and "0x": the shape of a C array of bytes, as -C
// writes it.
bool looks_like_c_array(ByteView input);

// "ARM", "x86-64", "RISC-V", ..., or the number in hexadecimal for a machine
// this table does not know.
std::string elf_machine_name(std::uint16_t machine);

// "ARM (32-bit, little-endian)".
std::string elf_target_text(const ElfTarget& target);

// The input as messages name it: "standard input" for "-", else as given.
std::string display_name(const std::string& name);

// One line on `err` for an input of `format` that is plainly not firmware:
// an ELF file for x86, x86-64 or AArch64; a binary image that is C source;
// with `carray` off, one that is any other text (with it on, text becoming a
// C array is what the user asked for). `name` is the input as given ("-" for
// standard input).
void note_unlikely_input(const std::string& name, ByteView input, Format format, bool carray,
                         std::ostream& err);

// The same for an input read piece by piece: its ELF header, whether all of
// it is text, and whether its first piece has the shape of a C array.
void note_unlikely_input(const std::string& name, const InputSource& input, Format format,
                         bool carray, std::ostream& err);

}  // namespace uf2kit
