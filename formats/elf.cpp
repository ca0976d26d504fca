#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/address_ranges.h"
#include "formats/piece_readers.h"
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/image_info.h>

namespace uf2kit {

namespace {

constexpr std::uint8_t ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
constexpr std::uint8_t CLASS_32 = 1;
constexpr std::uint8_t CLASS_64 = 2;
constexpr std::uint8_t DATA_LITTLE_ENDIAN = 1;
constexpr std::uint8_t DATA_BIG_ENDIAN = 2;
constexpr std::uint32_t PT_LOAD = 1;
// e_phnum's value when the count does not fit 16 bits and sits in section 0's sh_info.
constexpr std::uint32_t PN_XNUM = 0xFFFF;

// Where the fields this reader needs sit in the two classes.
struct Layout {
  std::size_t header_size, e_entry, e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize;
  std::size_t phdr_size, p_offset, p_paddr, p_filesz, word;
  std::size_t shdr_size, sh_info;
};
constexpr Layout LAYOUT_32{52, 24, 28, 32, 42, 44, 46, 32, 4, 12, 16, 4, 40, 28};
constexpr Layout LAYOUT_64{64, 24, 32, 40, 54, 56, 58, 56, 8, 24, 32, 8, 64, 44};

// The whole message is the reason: an ELF file's faults have no line.
[[noreturn]] void refuse(const std::string& why) {
  throw InputError("ELF file " + why, std::nullopt, "ELF file " + why);
}

// Decodes the unsigned field of `size` bytes at `at` in the file's byte order.
std::uint64_t field_at(const std::uint8_t* at, std::size_t size, bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | at[big_endian ? i : size - 1 - i];
  return value;
}

// One ELF file's header, in its byte order and class, and the size of the
// file it heads.
class ElfFile {
 public:
  explicit ElfFile(const InputSource& file) : size_(file.size) {
    const Bytes head = head_of(file, LAYOUT_64.header_size);
    std::copy(head.begin(), head.end(), header_.begin());
    if (size_ < 16) refuse_truncated(16, "its identification");
    if (header_[4] != CLASS_32 && header_[4] != CLASS_64)
      refuse("of unknown class " + std::to_string(header_[4]) + " (neither 32- nor 64-bit)");
    if (header_[5] != DATA_LITTLE_ENDIAN && header_[5] != DATA_BIG_ENDIAN)
      refuse("of unknown byte order " + std::to_string(header_[5]));
    layout_ = header_[4] == CLASS_64 ? &LAYOUT_64 : &LAYOUT_32;
    big_endian_ = header_[5] == DATA_BIG_ENDIAN;
    if (size_ < layout_->header_size) refuse_truncated(layout_->header_size, "its header");
  }

  const Layout& layout() const { return *layout_; }

  // The unsigned field of `size` bytes at `at`, read from the file.
  std::uint64_t field(const std::uint8_t* at, std::size_t size) const {
    return field_at(at, size, big_endian_);
  }
  std::uint64_t word(const std::uint8_t* at) const { return field(at, layout_->word); }

  // The field of the file header at `offset`.
  std::uint64_t header_field(std::size_t offset, std::size_t size) const {
    return field(header_.data() + offset, size);
  }
  std::uint64_t header_word(std::size_t offset) const { return word(header_.data() + offset); }

  // Refuses unless the `length` bytes at `offset` lie inside the file.
  void require(std::uint64_t offset, std::uint64_t length, const char* what) const {
    if (offset > size_ || length > size_ - offset)
      refuse_truncated(offset > UINT64_MAX - length ? UINT64_MAX : offset + length, what);
  }

  std::uint64_t size() const { return size_; }

 private:
  [[noreturn]] void refuse_truncated(std::uint64_t needed, const char* what) const {
    refuse("truncated: " + std::string(what) + " ends at byte " + std::to_string(needed) +
           ", the file has " + std::to_string(size_));
  }

  std::uint64_t size_;
  std::array<std::uint8_t, LAYOUT_64.header_size> header_{};
  const Layout* layout_ = nullptr;
  bool big_endian_ = false;
};

// A PT_LOAD program header with file bytes: where they are and where they go.
struct Segment {
  std::size_t number;  // in the program header table, from 0
  std::uint64_t offset;
  std::uint64_t paddr;
  std::uint64_t filesz;
};

// The number of program headers, which a file with 0xFFFF or more of them
// keeps in the sh_info of its first section header.
std::uint64_t program_header_count(const InputSource& file, const ElfFile& elf) {
  const Layout& at = elf.layout();
  const std::uint64_t count = elf.header_field(at.e_phnum, 2);
  if (count != PN_XNUM) return count;
  const std::uint64_t shoff = elf.header_word(at.e_shoff);
  if (shoff == 0)
    refuse(
        "keeps its program header count in section 0 (e_phnum is 0xffff) but has no section "
        "header table");
  if (elf.header_field(at.e_shentsize, 2) < at.shdr_size)
    refuse("has section headers too small to hold its program header count");
  elf.require(shoff, at.shdr_size, "its first section header");
  PieceReader reader(file, 4);
  return elf.field(reader.at(shoff + at.sh_info, 4).data(), 4);
}

// Every PT_LOAD program header with file bytes, in table order, each checked
// to lie inside the file and to load below 4 GiB. The table is read in
// pieces of whole headers.
std::vector<Segment> loaded_segments(const InputSource& file, std::size_t piece_size) {
  const ElfFile elf(file);
  const Layout& at = elf.layout();
  const std::uint64_t phoff = elf.header_word(at.e_phoff);
  const std::uint64_t count = program_header_count(file, elf);
  const std::uint64_t entry_size = elf.header_field(at.e_phentsize, 2);
  if (count > 0 && entry_size < at.phdr_size)
    refuse("has program headers of " + std::to_string(entry_size) + " bytes, fewer than the " +
           std::to_string(at.phdr_size) + " of its class");
  if (count > 0) elf.require(phoff, count * entry_size, "its program header table");

  const std::size_t piece = std::max(piece_size, at.phdr_size);
  const std::uint64_t per_piece = count == 0 ? 1 : 1 + (piece - at.phdr_size) / entry_size;
  PieceReader reader(file, piece);
  std::vector<Segment> segments;
  for (std::uint64_t first = 0; first < count; first += per_piece) {
    const std::uint64_t here = std::min(per_piece, count - first);
    const ByteView table =
        reader.at(phoff + first * entry_size,
                  static_cast<std::size_t>((here - 1) * entry_size + at.phdr_size));
    for (std::uint64_t n = first; n < first + here; ++n) {
      const std::uint8_t* header = table.data() + (n - first) * entry_size;
      if (elf.field(header, 4) != PT_LOAD) continue;
      const Segment segment{static_cast<std::size_t>(n), elf.word(header + at.p_offset),
                            elf.word(header + at.p_paddr), elf.word(header + at.p_filesz)};
      if (segment.filesz == 0) continue;
      if (segment.offset > elf.size() || segment.filesz > elf.size() - segment.offset)
        refuse("segment " + std::to_string(segment.number) +
               " lies outside the file: " + std::to_string(segment.filesz) + " bytes at offset " +
               format_hex(segment.offset) + " of a " + std::to_string(elf.size()) + "-byte file");
      if (segment.paddr >= FOUR_GIB || segment.filesz > FOUR_GIB - segment.paddr)
        refuse("segment " + std::to_string(segment.number) + " loads past 4 GiB: " +
               std::to_string(segment.filesz) + " bytes at " + format_hex(segment.paddr));
      segments.push_back(segment);
    }
  }
  if (segments.empty()) refuse("loads nothing: no PT_LOAD segment has bytes in the file");
  return segments;
}

// A stretch of the file and where it lands.
struct Piece {
  std::uint64_t address;
  std::uint64_t offset;
  std::uint64_t size;
};

// What each segment puts in memory that no later segment overwrites, in
// ascending address order: every address is placed once, by the last segment
// that loads it. The segments are taken from the last back, each placing only
// the addresses no segment after it has placed; the runs placed so far are
// kept merged, so that each segment costs a look-up and each run is merged
// away at most once, however many times the segments overlap.
std::vector<Piece> visible_pieces(const std::vector<Segment>& segments) {
  std::map<std::uint64_t, std::uint64_t> placed;  // first address -> end of each run
  std::vector<Piece> pieces;
  for (auto segment = segments.rbegin(); segment != segments.rend(); ++segment) {
    const std::uint64_t first = segment->paddr;
    const std::uint64_t end = first + segment->filesz;
    auto run = placed.upper_bound(first);
    if (run != placed.begin() && std::prev(run)->second >= first) --run;
    std::uint64_t run_first = first;
    std::uint64_t run_end = end;
    std::uint64_t cursor = first;  // below it, this segment's addresses are dealt with
    for (; run != placed.end() && run->first <= end; run = placed.erase(run)) {
      if (run->first > cursor)
        pieces.push_back({cursor, segment->offset + (cursor - first), run->first - cursor});
      cursor = std::max(cursor, run->second);
      run_first = std::min(run_first, run->first);
      run_end = std::max(run_end, run->second);
    }
    if (cursor < end) pieces.push_back({cursor, segment->offset + (cursor - first), end - cursor});
    placed.emplace(run_first, run_end);
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.address < b.address; });
  return pieces;
}

// The number of 256-byte pages that the pieces, in ascending order, touch.
std::size_t pages_touched(const std::vector<Piece>& pieces) {
  std::size_t count = 0;
  std::optional<std::uint64_t> last_page;
  for (const Piece& piece : pieces) {
    const std::uint64_t first_page = piece.address / UF2_PAGE_SIZE;
    const std::uint64_t end_page = (piece.address + piece.size - 1) / UF2_PAGE_SIZE;
    count += static_cast<std::size_t>(end_page - first_page + 1);
    if (last_page == first_page) --count;
    last_page = end_page;
  }
  return count;
}

}  // namespace

bool is_elf(ByteView buf) {
  return buf.size() >= 4 && std::equal(std::begin(ELF_MAGIC), std::end(ELF_MAGIC), buf.begin());
}

std::optional<ElfTarget> elf_target(ByteView file) {
  constexpr std::size_t E_MACHINE = 18;  // the same in both classes
  if (!is_elf(file) || file.size() < E_MACHINE + 2) return std::nullopt;
  if (file[4] != CLASS_32 && file[4] != CLASS_64) return std::nullopt;
  if (file[5] != DATA_LITTLE_ENDIAN && file[5] != DATA_BIG_ENDIAN) return std::nullopt;
  ElfTarget target;
  target.bits = file[4] == CLASS_64 ? 64 : 32;
  target.big_endian = file[5] == DATA_BIG_ENDIAN;
  const std::uint8_t first = file[E_MACHINE];
  const std::uint8_t second = file[E_MACHINE + 1];
  target.machine =
      static_cast<std::uint16_t>(target.big_endian ? first << 8 | second : second << 8 | first);
  return target;
}

PageImage read_elf(const InputSource& file, std::size_t piece_size) {
  const std::vector<Piece> pieces = visible_pieces(loaded_segments(file, piece_size));
  // Written in ascending address order, the pages come out in that order
  // without a sorted copy, and room for all of them is made once. Each
  // stretch of the file goes into the pages a piece at a time.
  PageImage pages;
  pages.reserve(pages_touched(pieces));
  PieceReader reader(file, piece_size);
  for (const Piece& piece : pieces)
    for (std::uint64_t done = 0; done < piece.size;) {
      const ByteView bytes = reader.at(
          piece.offset + done,
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - done, piece_size)));
      pages.write(piece.address + done, bytes);
      done += bytes.size();
    }
  pages.start_address = static_cast<std::uint32_t>(pieces.front().address);
  return pages;
}

PageImage read_elf(const InputSource& file) { return read_elf(file, INPUT_PIECE_SIZE); }

PageImage read_elf(ByteView file) { return read_elf(InputSource(file)); }

DataImageInfo describe_elf(ByteView file) {
  const InputSource input(file);
  const std::vector<Segment> segments = loaded_segments(input, INPUT_PIECE_SIZE);
  DataImageInfo info;
  AddressRanges ranges;
  for (const Segment& segment : segments) {
    ranges.add(segment.paddr, segment.filesz);
    info.data_bytes += segment.filesz;
  }
  info.ranges = ranges.merged();
  info.records = segments.size();
  const ElfFile elf(input);
  const std::uint64_t entry = elf.header_word(elf.layout().e_entry);
  if (entry < FOUR_GIB) info.entry = static_cast<std::uint32_t>(entry);
  return info;
}

}  // namespace uf2kit
