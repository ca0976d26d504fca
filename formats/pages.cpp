/*
 * Gathers bytes written at scattered addresses into 256-byte pages and writes those pages out as
 * UF2 blocks. A write is cut at page bounds; each part lands in a page that is found or added at
 * the end of a list, and its bytes are marked in the page's mask. Pages, masks and index share one
 * numbering, so they must grow together. Blocks leave in order of first arrival; sorted_by_address
 * makes a copy in ascending order instead.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/block_encoding.h"
#include "formats/large_buffer.h"
#include "formats/page_index.h"
#include "formats/page_mask.h"
#include "formats/page_memory.h"
#include "formats/piece_buffer.h"
#include <uf2kit/error.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// The pages in the order each first received data, and an index that finds
// a page by its address. Data mostly arrives in runs within the page written
// last, which is looked at first.
struct PageImage::Memory {
  std::vector<Block, LargeBufferAllocator<Block>> pages;
  std::vector<PageMask, LargeBufferAllocator<PageMask>> written;  // beside pages
  PageIndex index;
  std::size_t current = 0;  // the page written last

  std::uint64_t address_of(std::size_t position) const { return pages[position].addr; }

  void reserve(std::size_t count) {
    pages.reserve(count);
    written.reserve(count);
    index.reserve(count, [this](std::size_t at) { return address_of(at); });
  }

  // Takes a page-aligned address. The reference lasts only until another page is added, as the
  // list may then move.
  Block& page_at(std::uint64_t base) {
    if (current < pages.size() && pages[current].addr == base) return pages[current];
    // The index already counts an added page here, so the list and the masks must gain it before
    // the next lookup.
    const auto [found, added] =
        index.find_or_add(base, pages.size(), [this](std::size_t at) { return address_of(at); });
    current = found;
    if (!added) return pages[current];
    Block& page = pages.emplace_back();  // all zero
    written.push_back(PageMask{});
    page.addr = base;
    return page;
  }
};

PageImage::PageImage() : memory_(std::make_unique<Memory>()) {}
PageImage::~PageImage() = default;
PageImage::PageImage(PageImage&& other) noexcept = default;
PageImage& PageImage::operator=(PageImage&& other) noexcept = default;

std::span<const Block> PageImage::pages() const {
  // A moved-from image has no memory: it reads as empty, and the next write or reserve gives it
  // new memory.
  if (!memory_) return {};
  return memory_->pages;
}

std::span<const PageMask> PageImage::written() const {
  if (!memory_) return {};
  return memory_->written;
}

void PageImage::reserve(std::size_t count) {
  if (!memory_) memory_ = std::make_unique<Memory>();
  memory_->reserve(count);
}

void PageImage::write(std::uint64_t address, ByteView data) {
  if (!memory_) memory_ = std::make_unique<Memory>();
  while (!data.empty()) {
    // Four bytes at 0x1FE take two rounds: two go to offset 0xFE of page 0x100, then two to offset
    // 0 of page 0x200.
    Block& page = memory_->page_at(address & ~std::uint64_t{UF2_PAGE_SIZE - 1});
    const std::size_t in_page = static_cast<std::size_t>(address & (UF2_PAGE_SIZE - 1));
    const std::size_t count = std::min(data.size(), UF2_PAGE_SIZE - in_page);
    std::memcpy(page.bytes.data() + in_page, data.data(), count);
    // Relies on page_at having just set `current` to the page it returned.
    mark_written(memory_->written[memory_->current], in_page, count);
    data = data.subspan(count);
    address += count;
  }
}

// `written` must hold one mask for each page. Every check comes before the first insert, so a
// refusal adds no page.
bool PageImageMemory::append_above(PageImage& image, std::span<const Block> pages,
                                   std::span<const PageMask> written) {
  if (pages.empty()) return true;
  if (!image.memory_) image.memory_ = std::make_unique<PageImage::Memory>();
  PageImage::Memory& memory = *image.memory_;
  // Once a table is in use, each page needs a slot in it, which appended_above does not fill.
  if (!memory.index.ascending()) return false;
  // An equal address is refused too: its bytes would have to merge into the existing last page.
  if (!memory.pages.empty() && pages.front().addr <= memory.pages.back().addr) return false;
  for (std::size_t i = 1; i < pages.size(); ++i)
    if (pages[i].addr <= pages[i - 1].addr) return false;
  memory.pages.insert(memory.pages.end(), pages.begin(), pages.end());
  memory.written.insert(memory.written.end(), written.begin(), written.end());
  memory.index.appended_above(pages.size());
  return true;
}

PageImage sorted_by_address(const PageImage& image) {
  // Sorting pointers avoids moving whole blocks, and a pointer's distance from the first page
  // still gives its mask.
  std::vector<const Block*> order;
  order.reserve(image.pages().size());
  for (const Block& page : image.pages()) order.push_back(&page);
  std::sort(order.begin(), order.end(),
            [](const Block* a, const Block* b) { return a->addr < b->addr; });
  PageImage sorted;
  sorted.reserve(order.size());
  for (const Block* page : order) {
    const PageMask& mask = image.written()[static_cast<std::size_t>(page - image.pages().data())];
    // Copied byte by byte, so that gaps stay unmarked in the new image and can still be filled
    // later.
    for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i)
      if (is_written(mask, i)) sorted.write(page->addr + i, ByteView(&page->bytes[i], 1));
  }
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
                        const ByteSink& sink, std::uint8_t gap_fill) {
  // The casts to 32 bits below rely on this check, made before any output reaches the sink.
  check_uf2_of_pages(image);
  const std::span<const Block> pages = image.pages();

  PieceBuffer out(sink, uf2_size_of_pages(image));
  const auto numblocks = static_cast<std::uint32_t>(pages.size());
  std::array<std::uint8_t, UF2_PAGE_SIZE> filled;
  for (std::uint32_t blockno = 0; blockno < numblocks; ++blockno) {
    const std::uint8_t* payload = pages[blockno].bytes.data();
    if (gap_fill != 0) {  // unwritten bytes are zero already
      // The image is const, so gaps are filled in a copy.
      filled = pages[blockno].bytes;
      fill_unwritten(filled.data(), image.written()[blockno], gap_fill);
      payload = filled.data();
    }
    encode_block(out.claim(UF2_BLOCK_SIZE), static_cast<std::uint32_t>(pages[blockno].addr),
                 payload, blockno, numblocks, familyid);
  }
  out.flush();
}

}  // namespace uf2kit
