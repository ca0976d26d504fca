// ELF executables, as linkers write them -> the memory they load.
#pragma once

#include <cstdint>
#include <optional>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// True when the buffer begins with the ELF magic 7F 'E' 'L' 'F'.
bool is_elf(ByteView buf);

// The processor and class an ELF file is built for, as its header names them.
struct ElfTarget {
  std::uint16_t machine = 0;  // e_machine: 40 ARM, 62 x86-64, 243 RISC-V, ...
  int bits = 32;              // 32 or 64
  bool big_endian = false;
};

// The target of an ELF file, read from its identification and e_machine; none
// when the file is too short to hold them or names no known class or byte
// order.
std::optional<ElfTarget> elf_target(ByteView file);

// The memory an ELF file (32- or 64-bit, either byte order) loads: every
// PT_LOAD program header with file bytes puts them at its physical (load)
// address, as objcopy places them for -O binary and -O ihex, so initialised
// data lands where the start-up code copies it from. The zero-filled tail of a
// segment is not written. Where segments overlap, the later one in header
// order wins, and each address is placed once however many segments load it;
// the pages come out in ascending address order. The start address is the
// lowest loaded address.
//
// Throws ConversionError, saying which, when the file is truncated, a segment
// lies outside the file, nothing is loaded, a segment loads past 4 GiB, or
// the program header count is kept in section 0 (PN_XNUM) of a file without
// section headers.
PageImage read_elf(ByteView file);

// The same, read from an input: its headers, then each segment's bytes
// straight into the pages.
PageImage read_elf(const InputSource& file);

}  // namespace uf2kit
