// The ELF reader on arbitrary bytes, and on ELF files built from the bytes
// with segments whose contents and places are known.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/pages_as_hex.h"
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/image_info.h>

using namespace uf2kit;
using uf2kit::fuzzing::check;

namespace {

// Whatever the bytes, the reader refuses them with an ELF message, and
// describe_elf with it; or it gives ascending pages below 4 GiB starting at
// the lowest loaded address, which describe_elf's ranges cover, and which
// round-trip through the HEX path.
void read_arbitrary(ByteView input) {
  check(is_elf(input) == (input.size() >= 4 && input[0] == 0x7F && input[1] == 'E' &&
                          input[2] == 'L' && input[3] == 'F'));
  PageImage image;
  try {
    image = read_elf(input);
  } catch (const ConversionError& error) {
    check(std::string(error.what()).starts_with("ELF file "));
    try {
      describe_elf(input);
      check(false);
    } catch (const ConversionError&) {
    }
    return;
  }
  check(!image.pages().empty() && fuzzing::ascending(image));
  check(image.pages().back().addr <= 0xFFFFFF00u);
  const DataImageInfo info = describe_elf(input);
  check(!info.ranges.empty() && info.records > 0 && info.data_bytes > 0);
  check(image.start_address == info.ranges.front().first);
  check(info.ranges.front().first / UF2_PAGE_SIZE * UF2_PAGE_SIZE == image.pages().front().addr);
  check(info.ranges.back().end <= 0x100000000u);
  for (std::size_t i = 1; i < info.ranges.size(); ++i)
    check(info.ranges[i - 1].end < info.ranges[i].first);
  fuzzing::check_hex_round_trip(image);
}

void put(Bytes& file, std::size_t at, std::uint64_t value, std::size_t size, bool big_endian) {
  for (std::size_t i = 0; i < size; ++i)
    file[at + (big_endian ? size - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An ELF file of the class and byte order the first byte picks, with up to
// four PT_LOAD segments placed by the following bytes and filled from the
// rest; the memory they load, later segments winning, must be what the pages hold.
void read_built(ByteView input) {
  if (input.size() < 2) return;
  const bool is64 = input[0] & 1;
  const bool big_endian = input[0] & 2;
  const std::size_t count = 1 + (input[0] >> 2 & 3);
  input = input.subspan(1);
  const std::size_t header_size = is64 ? 64 : 52;
  const std::size_t entry_size = is64 ? 56 : 32;
  const std::size_t word = is64 ? 8 : 4;
  Bytes file(header_size + count * entry_size);
  file[0] = 0x7F, file[1] = 'E', file[2] = 'L', file[3] = 'F';
  file[4] = is64 ? 2 : 1;
  file[5] = big_endian ? 2 : 1;
  put(file, 24 + word, header_size, word, big_endian);  // e_phoff
  put(file, is64 ? 54 : 42, entry_size, 2, big_endian);
  put(file, is64 ? 56 : 44, count, 2, big_endian);

  std::map<std::uint64_t, std::uint8_t> memory;
  std::uint64_t lowest = UINT64_MAX;
  for (std::size_t n = 0; n < count; ++n) {
    if (input.size() < 4) return;  // room for a segment with at least one byte
    // Addresses near each other, so that segments overlap and share pages,
    // and some near the top of the 32-bit range.
    const std::uint64_t paddr =
        (input[0] & 0x80 ? 0xFFFFF800u : 0x1000u) + (input[0] & 0x7F) * 16u + input[1];
    const std::size_t filesz = std::min<std::size_t>(1 + input[2], input.size() - 3);
    const ByteView data = input.subspan(3, filesz);
    input = input.subspan(3 + filesz);
    const std::size_t at = header_size + n * entry_size;
    put(file, at, 1, 4, big_endian);  // PT_LOAD
    put(file, at + (is64 ? 8 : 4), file.size(), word, big_endian);
    put(file, at + (is64 ? 16 : 8), 0x20000000, word, big_endian);  // p_vaddr is not used
    put(file, at + (is64 ? 24 : 12), paddr, word, big_endian);
    put(file, at + (is64 ? 32 : 16), data.size(), word, big_endian);
    put(file, at + (is64 ? 40 : 20), data.size() + 64, word, big_endian);
    file.insert(file.end(), data.begin(), data.end());
    for (std::size_t i = 0; i < data.size(); ++i) memory[paddr + i] = data[i];
    lowest = std::min(lowest, paddr);
  }
  if (memory.rbegin()->first > 0xFFFFFFFFu) {
    try {
      read_elf(file);
      check(false);
    } catch (const ConversionError& error) {
      check(std::string(error.what()).find("loads past 4 GiB") != std::string::npos);
    }
    return;
  }
  const PageImage image = read_elf(file);
  check(fuzzing::ascending(image) && image.start_address == lowest);
  std::size_t loaded = 0;
  for (const Block& page : image.pages()) {
    std::size_t in_page = 0;
    for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i) {
      const auto found = memory.find(page.addr + i);
      check(page.bytes[i] == (found == memory.end() ? 0 : found->second));
      in_page += found != memory.end();
    }
    check(in_page > 0);  // no page without loaded bytes
    loaded += in_page;
  }
  check(loaded == memory.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  read_arbitrary(input);
  read_built(input);
  return 0;
}
