#include <algorithm>
#include <cstring>

#include "formats/block_encoding.h"
#include "formats/piece_buffer.h"
#include <uf2kit/error.h>
#include <uf2kit/pages.h>

namespace uf2kit {

Block& PageImage::page_at(std::uint64_t base) {
  // Data mostly arrives in runs within one page: look that page up once.
  if (current_ < pages_.size() && pages_[current_].addr == base) return pages_[current_];
  const auto [found, added] = index_.try_emplace(base, pages_.size());
  if (added) pages_.push_back(Block{base, {}});
  current_ = found->second;
  return pages_[current_];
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

  PieceBuffer out(sink);
  const auto numblocks = static_cast<std::uint32_t>(pages.size());
  for (std::uint32_t blockno = 0; blockno < numblocks; ++blockno)
    encode_block(out.claim(UF2_BLOCK_SIZE), static_cast<std::uint32_t>(pages[blockno].addr),
                 pages[blockno].bytes.data(), blockno, numblocks, familyid);
  out.flush();
}

}  // namespace uf2kit
