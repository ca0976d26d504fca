// Target memory assembled page by page from data that may arrive in any
// order, as Intel HEX records do, and written out as UF2.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/large_buffer.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

// One 256-byte page of target memory being assembled; bytes never written are zero.
struct Block {
  std::uint64_t addr = 0;  // a multiple of 256
  std::array<std::uint8_t, UF2_PAGE_SIZE> bytes{};
};

// The pages of an image in the order each first received data.
class PageImage {
 public:
  // Puts `data` at `address`, spilling into the following pages; a later
  // byte wins over an earlier one at the same address.
  void write(std::uint64_t address, ByteView data);

  std::span<const Block> pages() const { return pages_; }

  // Makes room for `count` pages up front, so that a large image is not
  // moved while it grows.
  void reserve(std::size_t count);

  // Target address of the first data: the image's start address.
  std::optional<std::uint32_t> start_address;

 private:
  Block& page_at(std::uint64_t base);
  std::size_t slot_of(std::uint64_t base) const;
  void rebuild_index(std::size_t slots);

  std::vector<Block, LargeBufferAllocator<Block>> pages_;
  // The page index: a table of slots addressed by a hash of the page address,
  // each holding the low 32 bits of a page's number (its address / 256) and
  // its position in pages_, or NO_PAGE; a taken slot passes the search on to
  // the next one. At most half the slots are taken. Each run of 16 pages
  // shares a run of 16 slots, so that filling memory in order touches the
  // table in order too.
  static constexpr std::uint32_t NO_PAGE = 0xFFFFFFFF;
  struct Slot {
    std::uint32_t page_number;
    std::uint32_t position;
  };
  std::vector<Slot, LargeBufferAllocator<Slot>> slots_;
  int slot_bits_ = 0;        // slots_ holds 2^slot_bits_ slots
  std::size_t current_ = 0;  // the page written last
};

// The same pages and start address, in ascending address order.
PageImage sorted_by_address(const PageImage& image);

// The size of the UF2 encoding of `image`: one block per page.
std::uint64_t uf2_size_of_pages(const PageImage& image);

// Throws ConversionError when a page's address does not fit 32 bits (naming
// the first such page) or there are too many pages for one file.
void check_uf2_of_pages(const PageImage& image);

// Writes one block per page, in page order, to `sink`, after running
// check_uf2_of_pages.
void write_uf2_of_pages(const PageImage& image, std::optional<std::uint32_t> familyid,
                        const ByteSink& sink);

}  // namespace uf2kit
