/*
 * Judges from an input's bytes whether it is plainly not firmware, and turns ELF machine numbers
 * into names for messages. The note function for bytes in memory wraps them as an input source and
 * hands over to the one that reads in pieces, so both give the same notes. An ELF input is judged
 * by its machine alone, a raw binary by whether all its bytes are text, and other formats get no
 * note. The outcome goes only to the error stream, so nothing here can stop a run.
 */
#include "cli/input_notes.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "cli/options.h"

namespace uf2kit {

namespace {

// ELF e_machine values, named because both the note and the name table use them.
constexpr std::uint16_t EM_386 = 3;
constexpr std::uint16_t EM_X86_64 = 62;
constexpr std::uint16_t EM_AARCH64 = 183;

// Bytes from 0x80 up fail, so text with accented letters in UTF-8 does not count as text.
bool is_text_byte(std::uint8_t byte) {
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n';
}

// Processors that run desktops and servers, not microcontrollers.
bool is_computer_processor(std::uint16_t machine) {
  return machine == EM_386 || machine == EM_X86_64 || machine == EM_AARCH64;
}

}  // namespace

std::string display_name(const std::string& name) {
  return name == STANDARD_STREAM ? std::string("standard input") : name;
}

bool looks_like_text(ByteView input) {
  // The size test also keeps out an empty input, for which all_of would be true.
  return input.size() >= SHORTEST_TEXT && std::all_of(input.begin(), input.end(), is_text_byte);
}

bool looks_like_c_array(ByteView input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const std::size_t brackets = text.find("[]");
  if (brackets == std::string_view::npos) return false;
  // An "=" without a brace after it, as in "a[] ; n = 1; b = {", does not end the search; the next
  // one is tried.
  for (std::size_t equals = text.find('=', brackets); equals != std::string_view::npos;
       equals = text.find('=', equals + 1)) {
    const std::size_t next = text.find_first_not_of(" \t\r\n", equals + 1);
    if (next != std::string_view::npos && text[next] == '{')
      return text.find("0x") != std::string_view::npos;
  }
  return false;
}

std::string elf_machine_name(std::uint16_t machine) {
  switch (machine) {
    case 2: return "SPARC";
    case EM_386: return "x86";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 21: return "PowerPC 64";
    case 40: return "ARM";
    case 42: return "SuperH";
    case EM_X86_64: return "x86-64";
    case 83: return "AVR";
    case 94: return "Xtensa";
    case 105: return "MSP430";
    case EM_AARCH64: return "AArch64";
    case 243: return "RISC-V";
    case 258: return "LoongArch";
    default: break;
  }
  char number[16];
  std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(machine));
  return number;
}

std::string elf_target_text(const ElfTarget& target) {
  return elf_machine_name(target.machine) + " (" + std::to_string(target.bits) + "-bit, " +
         (target.big_endian ? "big-endian" : "little-endian") + ")";
}

void note_unlikely_input(const std::string& name, ByteView input, Format format, bool carray,
                         std::ostream& err) {
  note_unlikely_input(name, InputSource(input), format, carray, err);
}

void note_unlikely_input(const std::string& name, const InputSource& input, Format format,
                         bool carray, std::ostream& err) {
  PieceReader reader(input);
  const ByteView first = reader.at(0, INPUT_PIECE_SIZE);
  if (format == Format::elf) {
    const std::optional<ElfTarget> target = elf_target(first);
    if (target && is_computer_processor(target->machine))
      err << "Note: " << display_name(name) << " is an ELF file for "
          << elf_machine_name(target->machine) << ", not for a microcontroller.\n";
    // An ELF input ends here with or without a note, even when no target could be read from it.
    return;
  }
  if (format != Format::binary || input.size < SHORTEST_TEXT) return;
  // Text all through: a binary image nearly always shows another byte soon.
  for (std::uint64_t at = 0; at < input.size; at += INPUT_PIECE_SIZE) {
    const ByteView piece = reader.at(at, INPUT_PIECE_SIZE);
    // The first byte that is not text ends the reading, so a large image is rarely read through.
    if (!std::all_of(piece.begin(), piece.end(), is_text_byte)) return;
  }
  // Tested before carray, so C source is noted even when a C array is asked for.
  if (looks_like_c_array(reader.at(0, INPUT_PIECE_SIZE)))
    err << "Note: " << display_name(name)
        << " looks like C source (a C array?); uf2kit reads images, not C.\n";
  else if (!carray)
    err << "Note: " << display_name(name)
        << " looks like text, not a binary image; it is converted byte for byte.\n";
}

}  // namespace uf2kit
