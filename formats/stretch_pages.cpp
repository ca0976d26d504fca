#include "formats/stretch_pages.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "formats/page_memory.h"

namespace uf2kit {

namespace {

// Marks bytes [first, first + count) of a page written; count > 0.
template <typename Written>
void mark(Written& written, std::size_t first, std::size_t count) {
  const std::size_t end = first + count;
  for (std::size_t word = first / 64; word * 64 < end; ++word) {
    const std::size_t from = std::max(first, word * 64) - word * 64;
    const std::size_t to = std::min(end, word * 64 + 64) - word * 64;
    // Shifting a 64-bit value by 64 is undefined, so a range that reaches the word's end takes all
    // ones instead. Marking 10 bytes from byte 60 sets bits 60 to 63 of word 0, then bits 0 to 5
    // of word 1.
    const std::uint64_t upto = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    written[word] |= upto & ~((std::uint64_t{1} << from) - 1);
  }
}

// The first byte from `from` on that was written (`written_bytes`) or was
// not, or the page size when there is none.
template <typename Written>
std::size_t next_byte(const Written& written, std::size_t from, bool written_bytes) {
  while (from < UF2_PAGE_SIZE) {
    const std::uint64_t word = written_bytes ? written[from / 64] : ~written[from / 64];
    // Shifting out the bytes before `from` makes the count of trailing zeros a distance from
    // `from`, not from the start of the word.
    const std::uint64_t ahead = word >> (from % 64);
    if (ahead != 0) return from + static_cast<std::size_t>(std::countr_zero(ahead));
    from = (from / 64 + 1) * 64;
  }
  return UF2_PAGE_SIZE;
}

}  // namespace

void StretchPages::reserve(std::size_t count) {
  pages_.reserve(count);
  written_.reserve(count);
  index_.reserve(count, [this](std::size_t at) { return pages_[at].addr; });
}

std::size_t StretchPages::page_at(std::uint64_t base) {
  if (current_ < pages_.size() && pages_[current_].addr == base) return current_;
  const auto [found, added] =
      index_.find_or_add(base, pages_.size(), [this](std::size_t at) { return pages_[at].addr; });
  current_ = found;
  if (added) {
    pages_.emplace_back().addr = base;  // all zero
    written_.emplace_back();
  }
  return current_;
}

void StretchPages::write(std::uint64_t address, ByteView data) {
  while (!data.empty()) {
    // A position stays valid when a new page makes the vectors move their elements, as a reference
    // would not. Writing 32 bytes at 0x10F0 puts 16 in page 0x1000 and 16 in page 0x1100.
    const std::size_t at = page_at(address & ~std::uint64_t{UF2_PAGE_SIZE - 1});
    const std::size_t in_page = static_cast<std::size_t>(address & (UF2_PAGE_SIZE - 1));
    const std::size_t count = std::min(data.size(), UF2_PAGE_SIZE - in_page);
    std::memcpy(pages_[at].bytes.data() + in_page, data.data(), count);
    mark(written_[at], in_page, count);
    data = data.subspan(count);
    address += count;
  }
}

void StretchPages::clear() {
  pages_.clear();
  written_.clear();
  index_.clear();
  current_ = 0;
}

void StretchPages::lay_over(PageImage& image) {
  // The pages the image may hold already are laid over a run of written
  // bytes at a time; the rest, when they and the image's pages ascend, are
  // all new to it and copied at once. Data that comes in order leaves at most
  // the first page of a stretch to lay over: the page the stretch before it
  // ended in.
  std::size_t laid = 0;
  while (laid < pages_.size() && !image.pages().empty() &&
         pages_[laid].addr <= image.pages().back().addr)
    ++laid;
  for (std::size_t i = 0; i < laid; ++i) lay_page_over(i, image);
  if (!PageImageMemory::append_above(image, std::span(pages_).subspan(laid),
                                     std::span(written_).subspan(laid)))
    for (std::size_t i = laid; i < pages_.size(); ++i) lay_page_over(i, image);
  clear();
}

void StretchPages::lay_page_over(std::size_t i, PageImage& image) const {
  const Block& page = pages_[i];
  const Written& written = written_[i];
  // A run of written bytes at a time: mostly the whole page.
  std::size_t at = next_byte(written, 0, true);
  while (at < UF2_PAGE_SIZE) {
    const std::size_t end = next_byte(written, at, false);
    image.write(page.addr + at, ByteView(page.bytes).subspan(at, end - at));
    at = next_byte(written, end, true);
  }
}

}  // namespace uf2kit
