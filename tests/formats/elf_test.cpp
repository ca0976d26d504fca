// The ELF reader on files laid out by hand: which bytes go where, in both
// classes and byte orders, and the files it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/format.h>
#include <uf2kit/image_info.h>

namespace uf2kit {
namespace {

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_NOTE = 4;

struct ProgramHeader {
  std::uint32_t type = PT_LOAD;
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t paddr = 0;
  std::uint64_t filesz = 0;
  std::uint64_t memsz = 0;
};

struct ElfLayout {
  bool is64 = false;
  bool big_endian = false;
  std::uint64_t entry = 0;
  std::vector<ProgramHeader> headers;
  std::uint64_t phoff = 0;             // 0: right after the file header
  std::uint16_t phentsize = 0;         // 0: the class's size
  std::optional<std::uint16_t> phnum;  // none: the number of headers
};

void put(Bytes& file, std::size_t at, std::uint64_t value, std::size_t size, bool big_endian) {
  if (file.size() < at + size) file.resize(at + size);
  for (std::size_t i = 0; i < size; ++i)
    file[at + (big_endian ? size - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An ELF executable header and program header table as a linker writes them;
// the segment contents are put in by the test.
Bytes elf_file(const ElfLayout& layout) {
  const bool be = layout.big_endian;
  const std::size_t word = layout.is64 ? 8 : 4;
  const std::size_t header_size = layout.is64 ? 64 : 52;
  const std::size_t entry_size = layout.is64 ? 56 : 32;
  const std::uint64_t phoff = layout.phoff != 0 ? layout.phoff : header_size;
  Bytes file(header_size);
  file[0] = 0x7F, file[1] = 'E', file[2] = 'L', file[3] = 'F';
  file[4] = layout.is64 ? 2 : 1;
  file[5] = be ? 2 : 1;
  file[6] = 1;                                   // EV_CURRENT
  put(file, 16, 2, 2, be);                       // ET_EXEC
  put(file, 18, layout.is64 ? 243 : 40, 2, be);  // EM_RISCV or EM_ARM: any machine will do
  put(file, 20, 1, 4, be);
  put(file, 24, layout.entry, word, be);
  put(file, 24 + word, phoff, word, be);
  put(file, layout.is64 ? 52 : 40, header_size, 2, be);
  put(file, layout.is64 ? 54 : 42, layout.phentsize != 0 ? layout.phentsize : entry_size, 2, be);
  put(file, layout.is64 ? 56 : 44, layout.phnum.value_or(layout.headers.size()), 2, be);
  for (std::size_t n = 0; n < layout.headers.size(); ++n) {
    const ProgramHeader& ph = layout.headers[n];
    const std::size_t at = static_cast<std::size_t>(phoff + n * entry_size);
    put(file, at, ph.type, 4, be);
    if (layout.is64) {
      put(file, at + 4, 6, 4, be);  // p_flags
      put(file, at + 8, ph.offset, 8, be);
      put(file, at + 16, ph.vaddr, 8, be);
      put(file, at + 24, ph.paddr, 8, be);
      put(file, at + 32, ph.filesz, 8, be);
      put(file, at + 40, ph.memsz, 8, be);
      put(file, at + 48, 4, 8, be);
    } else {
      put(file, at + 4, ph.offset, 4, be);
      put(file, at + 8, ph.vaddr, 4, be);
      put(file, at + 12, ph.paddr, 4, be);
      put(file, at + 16, ph.filesz, 4, be);
      put(file, at + 20, ph.memsz, 4, be);
      put(file, at + 24, 6, 4, be);
      put(file, at + 28, 4, 4, be);
    }
  }
  return file;
}

// `size` bytes counting up from `first`, placed at `offset` of the file.
void fill(Bytes& file, std::size_t offset, std::size_t size, std::uint8_t first) {
  if (file.size() < offset + size) file.resize(offset + size);
  for (std::size_t i = 0; i < size; ++i) file[offset + i] = static_cast<std::uint8_t>(first + i);
}

std::string refusal(const Bytes& file) {
  try {
    read_elf(file);
  } catch (const ConversionError& error) {
    return error.what();
  }
  return "(accepted)";
}

// A firmware image as linkers lay it out: code at its flash address, then
// initialised data that runs in RAM but is loaded into flash right after the
// code, a zero-filled segment, and a note that is not loaded.
ElfLayout firmware_layout(bool is64, bool big_endian) {
  ElfLayout layout;
  layout.is64 = is64;
  layout.big_endian = big_endian;
  layout.entry = 0x08000041;
  layout.headers = {
      {PT_LOAD, 0x1000, 0x20000000, 0x08000300, 0x20, 0x40},    // .data: run in RAM, load in flash
      {PT_LOAD, 0x2000, 0x08000000, 0x08000000, 0x300, 0x300},  // vectors and code
      {PT_LOAD, 0x3000, 0x20000040, 0x20000040, 0, 0x100},      // .bss: no file bytes
      {PT_NOTE, 0x3000, 0x0, 0x0, 0x10, 0x10},
  };
  return layout;
}

Bytes firmware_file(bool is64, bool big_endian) {
  Bytes file = elf_file(firmware_layout(is64, big_endian));
  fill(file, 0x1000, 0x20, 0xA0);
  fill(file, 0x2000, 0x300, 0x01);
  fill(file, 0x3000, 0x10, 0xE0);
  return file;
}

TEST(Elf, LoadedBytesLandAtTheirPhysicalAddressesInAscendingPages) {
  for (const bool is64 : {false, true}) {
    for (const bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + "-bit " + (big_endian ? "big" : "little"));
      const Bytes file = firmware_file(is64, big_endian);
      ASSERT_EQ(detect_format(file), Format::elf);
      const PageImage image = read_elf(file);

      // The code, then .data's load image right after it; the zero-filled
      // tail of .data, .bss and the note are not written.
      Bytes expected(0x400);
      fill(expected, 0, 0x300, 0x01);
      fill(expected, 0x300, 0x20, 0xA0);
      EXPECT_EQ(test::memory_of(image, 0x08000000, 0x400), expected);

      std::vector<std::uint64_t> addresses;
      for (const Block& page : image.pages()) addresses.push_back(page.addr);
      EXPECT_EQ(addresses,
                (std::vector<std::uint64_t>{0x08000000, 0x08000100, 0x08000200, 0x08000300}));
      EXPECT_EQ(image.start_address, 0x08000000u);
    }
  }
}

TEST(Elf, OverlappingSegmentsLeaveTheLaterOnesBytes) {
  ElfLayout layout;
  layout.headers = {{PT_LOAD, 0x100, 0x1000, 0x1000, 0x10, 0x10},
                    {PT_LOAD, 0x200, 0x1008, 0x1008, 0x4, 0x4}};
  Bytes file = elf_file(layout);
  fill(file, 0x100, 0x10, 0x10);
  fill(file, 0x200, 0x4, 0xF0);
  const PageImage image = read_elf(file);
  ASSERT_EQ(image.pages().size(), 1u);
  const auto& bytes = image.pages()[0].bytes;
  EXPECT_EQ(bytes[0], 0x10);
  EXPECT_EQ(bytes[7], 0x17);
  EXPECT_EQ(bytes[8], 0xF0);
  EXPECT_EQ(bytes[11], 0xF3);
  EXPECT_EQ(bytes[12], 0x1C);
}

// Segments that overlap in every way, placed by the reader and by a plain
// model that writes each segment's bytes in header order: the same memory,
// every page once, pages in ascending order.
TEST(Elf, OverlapsOfEveryKindLeaveWhatTheLastSegmentAtEachAddressLoads) {
  // (first, size) pairs at 0x1000 + first: inside, across both ends, touching,
  // identical, and far apart; several share pages.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> spans = {
      {0x000, 0x400}, {0x100, 0x10}, {0x0F8, 0x20},  {0x3F0, 0x40}, {0x430, 0x10},
      {0x000, 0x400}, {0x200, 0x1},  {0x1FF, 0x3},   {0x440, 0x8},  {0x2000, 0x30},
      {0x1FFC, 0x8},  {0x420, 0x20}, {0x0F0, 0x300}, {0x500, 0x1},  {0x101, 0x1}};
  for (std::size_t rotation = 0; rotation < spans.size(); ++rotation) {
    ElfLayout layout;
    std::uint32_t offset = 0x1000;
    for (std::size_t n = 0; n < spans.size(); ++n) {
      const auto [first, size] = spans[(n + rotation) % spans.size()];
      layout.headers.push_back({PT_LOAD, offset, 0, 0x1000 + first, size, size});
      offset += size;
    }
    Bytes file = elf_file(layout);
    fill(file, 0x1000, offset - 0x1000, 0x01);
    for (std::size_t i = 0x1000; i < offset; ++i) file[i] = static_cast<std::uint8_t>(i * 13 + 7);

    Bytes model(0x3000);
    for (const ProgramHeader& ph : layout.headers)
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(ph.offset), ph.filesz,
                  model.begin() + static_cast<std::ptrdiff_t>(ph.paddr - 0x1000));
    const PageImage image = read_elf(file);
    EXPECT_EQ(test::memory_of(image, 0x1000, model.size()), model) << rotation;
    std::vector<std::uint64_t> addresses;
    for (const Block& page : image.pages()) addresses.push_back(page.addr);
    EXPECT_EQ(addresses, (std::vector<std::uint64_t>{0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1500,
                                                     0x2F00, 0x3000}))
        << rotation;
    EXPECT_EQ(image.start_address, 0x1000u);
  }
}

TEST(Elf, ManyProgramHeadersAreCountedInTheFirstSectionHeader) {
  // With e_phnum 0xFFFF (PN_XNUM), the count sits in section 0's sh_info.
  ElfLayout layout;
  layout.headers = {{PT_LOAD, 0x100, 0x2000, 0x2000, 0x4, 0x4}};
  layout.phnum = 0xFFFF;
  Bytes file = elf_file(layout);
  put(file, 32, 0x200, 4, false);      // e_shoff
  put(file, 46, 40, 2, false);         // e_shentsize
  put(file, 0x200 + 28, 1, 4, false);  // sh_info: one program header
  file.resize(0x200 + 40);
  fill(file, 0x100, 4, 0x11);
  const PageImage image = read_elf(file);
  ASSERT_EQ(image.pages().size(), 1u);
  EXPECT_EQ(image.pages()[0].addr, 0x2000u);
  EXPECT_EQ(image.pages()[0].bytes[3], 0x14);

  // Without a section header table there is no section 0 to hold the count:
  // the ELF header itself is not read as one.
  put(file, 32, 0, 4, false);
  EXPECT_EQ(refusal(file),
            "ELF file keeps its program header count in section 0 (e_phnum is 0xffff) but has no "
            "section header table");
  EXPECT_THROW(describe_elf(file), ConversionError);
}

TEST(Elf, BrokenFilesAreRefusedSayingWhy) {
  const auto one_segment = [](bool is64, ProgramHeader ph) {
    ElfLayout layout;
    layout.is64 = is64;
    layout.headers = {ph};
    Bytes file = elf_file(layout);
    if (file.size() < 0x200) file.resize(0x200);
    return file;
  };
  Bytes truncated_header = one_segment(false, {PT_LOAD, 0x100, 0, 0, 0x10, 0x10});
  truncated_header.resize(40);
  Bytes truncated_table = one_segment(true, {PT_LOAD, 0x100, 0, 0, 0x10, 0x10});
  truncated_table.resize(100);
  ElfLayout far_table;
  far_table.phoff = 0xFFFFFFF0;
  far_table.phnum = 1;
  Bytes far_table_file = elf_file(far_table);
  ElfLayout short_entries;
  short_entries.phentsize = 16;
  short_entries.headers = {{PT_LOAD, 0x100, 0, 0, 0x10, 0x10}};
  ElfLayout unloaded;
  unloaded.headers = {{PT_LOAD, 0x100, 0, 0, 0, 0x10}, {PT_NOTE, 0x40, 0, 0, 8, 8}};
  Bytes unknown_class = one_segment(false, {PT_LOAD, 0x100, 0, 0, 0x10, 0x10});
  unknown_class[4] = 3;

  struct Case {
    std::string name;
    Bytes file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"magic only",
       {0x7F, 'E', 'L', 'F'},
       "ELF file truncated: its identification ends at byte 16, the file has 4"},
      {"short header", truncated_header,
       "ELF file truncated: its header ends at byte 52, the file has 40"},
      {"short table", truncated_table,
       "ELF file truncated: its program header table ends at byte 120, the file has 100"},
      {"table far away", far_table_file,
       "ELF file truncated: its program header table ends at byte 4294967312, the file has 52"},
      {"segment past the end", one_segment(false, {PT_LOAD, 0x1F0, 0, 0, 0x20, 0x20}),
       "ELF file segment 0 lies outside the file: 32 bytes at offset 0x1f0 of a 512-byte file"},
      {"segment far away", one_segment(true, {PT_LOAD, 0xFFFFFFFFFFFFFFF0, 0, 0, 0x20, 0x20}),
       "ELF file segment 0 lies outside the file: 32 bytes at offset 0xfffffffffffffff0 of a "
       "512-byte file"},
      {"no segments", elf_file(ElfLayout{}),
       "ELF file loads nothing: no PT_LOAD segment has bytes in the file"},
      {"only zero-filled and unloaded segments", elf_file(unloaded),
       "ELF file loads nothing: no PT_LOAD segment has bytes in the file"},
      {"32-bit past 4 GiB", one_segment(false, {PT_LOAD, 0x100, 0, 0xFFFFFFF8, 0x10, 0x10}),
       "ELF file segment 0 loads past 4 GiB: 16 bytes at 0xfffffff8"},
      {"64-bit above 4 GiB", one_segment(true, {PT_LOAD, 0x100, 0, 0x100000000, 0x10, 0x10}),
       "ELF file segment 0 loads past 4 GiB: 16 bytes at 0x100000000"},
      {"unknown class", unknown_class, "ELF file of unknown class 3 (neither 32- nor 64-bit)"},
      {"short entries", elf_file(short_entries),
       "ELF file has program headers of 16 bytes, fewer than the 32 of its class"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.file), c.message) << c.name;
    EXPECT_THROW(describe_elf(c.file), ConversionError) << c.name;
  }
}

TEST(Elf, ASegmentEndingAtTheTopOfThe32BitRangeIsLoaded) {
  ElfLayout layout;
  layout.headers = {{PT_LOAD, 0x100, 0, 0xFFFFFFF0, 0x10, 0x10}};
  Bytes file = elf_file(layout);
  fill(file, 0x100, 0x10, 1);
  const PageImage image = read_elf(file);
  ASSERT_EQ(image.pages().size(), 1u);
  EXPECT_EQ(image.pages()[0].addr, 0xFFFFFF00u);
  EXPECT_EQ(image.pages()[0].bytes[0xFF], 0x10);
}

TEST(Elf, DescribeGivesTheLoadedRangesAndTheEntry) {
  const DataImageInfo info = describe_elf(firmware_file(false, true));
  // Code and the load image of .data are contiguous in flash: one range.
  ASSERT_EQ(info.ranges.size(), 1u);
  EXPECT_EQ(info.ranges[0].first, 0x08000000u);
  EXPECT_EQ(info.ranges[0].end, 0x08000320u);
  EXPECT_EQ(info.data_bytes, 0x320u);
  EXPECT_EQ(info.records, 2u);
  EXPECT_EQ(info.entry, 0x08000041u);

  ElfLayout apart;
  apart.is64 = true;
  apart.entry = 0x1'0000'0000;  // no 32-bit entry
  apart.headers = {{PT_LOAD, 0x200, 0, 0x3000, 0x10, 0x10}, {PT_LOAD, 0x100, 0, 0x1000, 0x8, 0x8}};
  Bytes file = elf_file(apart);
  file.resize(0x300);
  const DataImageInfo two = describe_elf(file);
  ASSERT_EQ(two.ranges.size(), 2u);
  EXPECT_EQ(two.ranges[0].first, 0x1000u);
  EXPECT_EQ(two.ranges[0].end, 0x1008u);
  EXPECT_EQ(two.ranges[1].first, 0x3000u);
  EXPECT_EQ(two.ranges[1].end, 0x3010u);
  EXPECT_EQ(two.data_bytes, 0x18u);
  EXPECT_EQ(two.records, 2u);
  EXPECT_FALSE(two.entry);
}

}  // namespace
}  // namespace uf2kit
