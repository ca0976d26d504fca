#include <algorithm>
#include <bit>
#include <cstring>

#include "formats/block_encoding.h"
#include "formats/piece_buffer.h"
#include <uf2kit/error.h>
#include <uf2kit/pages.h>

namespace uf2kit {

namespace {

constexpr int PAGES_PER_RUN_BITS = 4;  // runs of 16 pages, 4 KiB of target memory
constexpr std::size_t MINIMUM_SLOTS = 64;

}  // namespace

std::size_t PageImage::slot_of(std::uint64_t base) const {
  const std::uint64_t page_number = base / UF2_PAGE_SIZE;
  // Multiplying by 2^64 / golden ratio spreads neighbouring runs over the table.
  const std::uint64_t run = page_number >> PAGES_PER_RUN_BITS;
  const std::uint64_t run_slot =
      (run * 0x9E3779B97F4A7C15u) >> (64 - slot_bits_ + PAGES_PER_RUN_BITS);
  const std::uint64_t in_run = page_number & ((1u << PAGES_PER_RUN_BITS) - 1);
  return static_cast<std::size_t>(run_slot << PAGES_PER_RUN_BITS | in_run);
}

void PageImage::rebuild_index(std::size_t slots) {
  slot_bits_ = std::bit_width(std::max(slots, MINIMUM_SLOTS) - 1);
  slots_.assign(std::size_t{1} << slot_bits_, Slot{0, NO_PAGE});
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t position = 0; position < pages_.size(); ++position) {
    const std::uint64_t base = pages_[position].addr;
    std::size_t slot = slot_of(base);
    while (slots_[slot].position != NO_PAGE) slot = (slot + 1) & mask;
    slots_[slot] = {static_cast<std::uint32_t>(base / UF2_PAGE_SIZE),
                    static_cast<std::uint32_t>(position)};
  }
}

void PageImage::reserve(std::size_t count) {
  pages_.reserve(count);
  if (2 * count > slots_.size()) rebuild_index(2 * count);
}

Block& PageImage::page_at(std::uint64_t base) {
  // Data mostly arrives in runs within one page: look that page up once.
  if (current_ < pages_.size() && pages_[current_].addr == base) return pages_[current_];
  if (2 * (pages_.size() + 1) > slots_.size()) rebuild_index(4 * pages_.size());
  const auto page_number = static_cast<std::uint32_t>(base / UF2_PAGE_SIZE);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = slot_of(base);
  for (; slots_[slot].position != NO_PAGE; slot = (slot + 1) & mask) {
    if (slots_[slot].page_number == page_number && pages_[slots_[slot].position].addr == base) {
      current_ = slots_[slot].position;
      return pages_[current_];
    }
  }
  if (pages_.size() >= NO_PAGE) throw ConversionError("Too many pages for one UF2 file");
  slots_[slot] = {page_number, static_cast<std::uint32_t>(pages_.size())};
  current_ = pages_.size();
  Block& page = pages_.emplace_back();  // all zero
  page.addr = base;
  return page;
}

void PageImage::write(std::uint64_t address, ByteView data) {
  while (!data.empty()) {
    Block& page = page_at(address & ~std::uint64_t{UF2_PAGE_SIZE - 1});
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
