/*
 * Lays out ELF files in memory: a file header, the program headers, a section header if the count
 * needs one, then patterned filler. elf_of does the writing, while the other two builders only
 * work out offsets and sizes for it. All three take the end of the table from the same
 * calculation, so offsets chosen beforehand match the finished layout.
 */
#include "tests/support/elf_files.h"

#include <algorithm>

namespace uf2kit::test {

namespace {

constexpr std::size_t HEADER_SIZE = 52;
constexpr std::size_t PROGRAM_HEADER_SIZE = 32;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::uint32_t PN_XNUM = 0xFFFF;

// Where the table of a file with `count` program headers ends: a file with
// PN_XNUM or more keeps the count in section 0's header, right after it.
std::size_t table_end_of(std::size_t count) {
  // Two segments end at 52 + 2 * 32 = 116.
  return HEADER_SIZE + count * PROGRAM_HEADER_SIZE + (count >= PN_XNUM ? SECTION_HEADER_SIZE : 0);
}

// Writes the low byte first: 40 in two bytes becomes 0x28, 0x00. The size is at most 4, since
// shifting a 32-bit value by 32 is undefined.
void put(Bytes& file, std::size_t at, std::uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// Segment offsets and sizes go in as given, even past the end of the file, so a test can describe
// a huge segment and extend the file on disk afterwards.
Bytes elf_of(const std::vector<LoadSegment>& segments, std::size_t size) {
  const std::size_t count = segments.size();
  const std::size_t table_end = table_end_of(count);
  // Never shorter than the table, so the header writes below stay in range even for a size of 0.
  Bytes file(std::max(size, table_end));
  file[0] = 0x7F, file[1] = 'E', file[2] = 'L', file[3] = 'F';
  file[4] = 1;                            // 32-bit
  file[5] = 1;                            // little-endian
  file[6] = 1;                            // EV_CURRENT
  put(file, 16, 2, 2);                    // ET_EXEC
  put(file, 18, 40, 2);                   // EM_ARM
  put(file, 20, 1, 4);                    // EV_CURRENT
  put(file, 28, HEADER_SIZE, 4);          // e_phoff
  put(file, 40, HEADER_SIZE, 2);          // e_ehsize
  put(file, 42, PROGRAM_HEADER_SIZE, 2);  // e_phentsize
  // The field has 16 bits and 0xFFFF is the marker, so 65534 is the largest count stored directly.
  if (count < PN_XNUM) {
    put(file, 44, static_cast<std::uint32_t>(count), 2);  // e_phnum
  } else {
    const auto section = static_cast<std::uint32_t>(HEADER_SIZE + count * PROGRAM_HEADER_SIZE);
    put(file, 44, PN_XNUM, 2);
    put(file, 32, section, 4);                                      // e_shoff
    put(file, 46, SECTION_HEADER_SIZE, 2);                          // e_shentsize
    put(file, 48, 1, 2);                                            // e_shnum
    put(file, section + 28, static_cast<std::uint32_t>(count), 4);  // sh_info
  }
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const std::size_t at = HEADER_SIZE + n * PROGRAM_HEADER_SIZE;
    put(file, at, 1, 4);  // PT_LOAD
    put(file, at + 4, segments[n].offset, 4);
    put(file, at + 8, segments[n].paddr, 4);   // p_vaddr
    put(file, at + 12, segments[n].paddr, 4);  // p_paddr
    put(file, at + 16, segments[n].filesz, 4);
    put(file, at + 20, segments[n].filesz, 4);  // p_memsz
    put(file, at + 24, 5, 4);                   // readable, executable
  }
  // The pattern repeats only every 256 bytes, so most misplaced reads show: byte 84 holds 84 * 7 +
  // 1 = 589, cut to 77.
  for (std::size_t i = table_end; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return file;
}

Bytes elf_overlapping(std::size_t count, std::uint32_t address) {
  const auto size = static_cast<std::uint32_t>(table_end_of(count));
  // Offset 0 makes the headers part of the loaded image: three segments give a file of 148 bytes,
  // loaded three times.
  return elf_of(std::vector<LoadSegment>(count, {0, address, size}), size);
}

Bytes elf_far_apart(std::size_t count, std::uint32_t segment_size, std::uint32_t stride) {
  const std::size_t table_end = table_end_of(count);
  std::vector<LoadSegment> segments;
  // For two segments of 256 bytes and a stride of 4096, the file offsets are 116 and 372, the
  // addresses 0 and 4096.
  for (std::size_t n = 0; n < count; ++n)
    segments.push_back({static_cast<std::uint32_t>(table_end + n * segment_size),
                        static_cast<std::uint32_t>(n * stride), segment_size});
  return elf_of(segments, table_end + count * segment_size);
}

}  // namespace uf2kit::test
