#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "formats/block_encoding.h"
#include "formats/large_buffer.h"
#include "formats/piece_buffer.h"
#include <uf2kit/error.h>
#include <uf2kit/pages.h>

namespace uf2kit {

namespace {

constexpr int PAGES_PER_RUN_BITS = 4;  // runs of 16 pages, 4 KiB of target memory
constexpr std::size_t MINIMUM_SLOTS = 64;

}  // namespace

// The pages in the order each first received data, and the page index: a
// table of slots addressed by a hash of the page address, each holding the
// low 32 bits of a page's number (its address / 256) and its position in
// `pages`, or NO_PAGE; a taken slot passes the search on to the next one. At
// most half the slots are taken. Each run of 16 pages shares a run of 16
// slots, so that filling memory in order touches the table in order too.
struct PageImage::Memory {
  static constexpr std::uint32_t NO_PAGE = 0xFFFFFFFF;
  struct Slot {
    std::uint32_t page_number;
    std::uint32_t position;
  };

  std::vector<Block, LargeBufferAllocator<Block>> pages;
  std::vector<Slot, LargeBufferAllocator<Slot>> slots;
  int slot_bits = 0;        // slots holds 2^slot_bits slots
  std::size_t current = 0;  // the page written last

  std::size_t slot_of(std::uint64_t base) const {
    const std::uint64_t page_number = base / UF2_PAGE_SIZE;
    // Multiplying by 2^64 / golden ratio spreads neighbouring runs over the table.
    const std::uint64_t run = page_number >> PAGES_PER_RUN_BITS;
    const std::uint64_t run_slot =
        (run * 0x9E3779B97F4A7C15u) >> (64 - slot_bits + PAGES_PER_RUN_BITS);
    const std::uint64_t in_run = page_number & ((1u << PAGES_PER_RUN_BITS) - 1);
    return static_cast<std::size_t>(run_slot << PAGES_PER_RUN_BITS | in_run);
  }

  void rebuild_index(std::size_t count) {
    slot_bits = std::bit_width(std::max(count, MINIMUM_SLOTS) - 1);
    slots.assign(std::size_t{1} << slot_bits, Slot{0, NO_PAGE});
    const std::size_t mask = slots.size() - 1;
    for (std::size_t position = 0; position < pages.size(); ++position) {
      const std::uint64_t base = pages[position].addr;
      std::size_t slot = slot_of(base);
      while (slots[slot].position != NO_PAGE) slot = (slot + 1) & mask;
      slots[slot] = {static_cast<std::uint32_t>(base / UF2_PAGE_SIZE),
                     static_cast<std::uint32_t>(position)};
    }
  }

  void reserve(std::size_t count) {
    pages.reserve(count);
    if (2 * count > slots.size()) rebuild_index(2 * count);
  }

  Block& page_at(std::uint64_t base) {
    // Data mostly arrives in runs within one page: look that page up once.
    if (current < pages.size() && pages[current].addr == base) return pages[current];
    if (2 * (pages.size() + 1) > slots.size()) rebuild_index(4 * pages.size());
    const auto page_number = static_cast<std::uint32_t>(base / UF2_PAGE_SIZE);
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = slot_of(base);
    for (; slots[slot].position != NO_PAGE; slot = (slot + 1) & mask) {
      if (slots[slot].page_number == page_number && pages[slots[slot].position].addr == base) {
        current = slots[slot].position;
        return pages[current];
      }
    }
    if (pages.size() >= NO_PAGE) throw ConversionError("Too many pages for one UF2 file");
    slots[slot] = {page_number, static_cast<std::uint32_t>(pages.size())};
    current = pages.size();
    Block& page = pages.emplace_back();  // all zero
    page.addr = base;
    return page;
  }
};

PageImage::PageImage() : memory_(std::make_unique<Memory>()) {}
PageImage::~PageImage() = default;
PageImage::PageImage(PageImage&& other) noexcept = default;
PageImage& PageImage::operator=(PageImage&& other) noexcept = default;

std::span<const Block> PageImage::pages() const {
  if (!memory_) return {};
  return memory_->pages;
}

void PageImage::reserve(std::size_t count) {
  if (!memory_) memory_ = std::make_unique<Memory>();
  memory_->reserve(count);
}

void PageImage::write(std::uint64_t address, ByteView data) {
  if (!memory_) memory_ = std::make_unique<Memory>();
  while (!data.empty()) {
    Block& page = memory_->page_at(address & ~std::uint64_t{UF2_PAGE_SIZE - 1});
    const std::size_t in_page = static_cast<std::size_t>(address & (UF2_PAGE_SIZE - 1));
    const std::size_t count = std::min(data.size(), UF2_PAGE_SIZE - in_page);
    std::memcpy(page.bytes.data() + in_page, data.data(), count);
    data = data.subspan(count);
    address += count;
  }
}

PageImage sorted_by_address(const PageImage& image) {
  std::vector<const Block*> order;
  order.reserve(image.pages().size());
  for (const Block& page : image.pages()) order.push_back(&page);
  std::sort(order.begin(), order.end(),
            [](const Block* a, const Block* b) { return a->addr < b->addr; });
  PageImage sorted;
  sorted.reserve(order.size());
  for (const Block* page : order) sorted.write(page->addr, page->bytes);
  sorted.start_address = image.start_address;
  return sorted;
}

std::uint64_t uf2_size_of_pages(const PageImage& image) {
  return std::uint64_t{image.pages().size()} * UF2_BLOCK_SIZE;
}

void check_uf2_of_pages(const PageImage& image) {
  if (image.pages().size() > 0xFFFFFFFFu) throw ConversionError("Too many pages for one UF2 file");
  for (const Block& page : image.pages())
    if (page.addr > 0xFFFFFFFFu) refuse_target_address(page.addr);
}

void write_uf2_of_pages(const PageImage& image, std::optional<std::uint32_t> familyid,
                        const ByteSink& sink) {
  check_uf2_of_pages(image);
  const std::span<const Block> pages = image.pages();

  PieceBuffer out(sink, uf2_size_of_pages(image));
  const auto numblocks = static_cast<std::uint32_t>(pages.size());
  for (std::uint32_t blockno = 0; blockno < numblocks; ++blockno)
    encode_block(out.claim(UF2_BLOCK_SIZE), static_cast<std::uint32_t>(pages[blockno].addr),
                 pages[blockno].bytes.data(), blockno, numblocks, familyid);
  out.flush();
}

}  // namespace uf2kit
