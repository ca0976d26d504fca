/*
 * Gathers bytes from several inputs into 256-byte pages, each with a mask of the bytes written,
 * and produces UF2, flat binary, Intel HEX or S-record output from them. Both ways of adding data
 * end in add_page, which reports an address that is already held instead of overwriting it. finish
 * then sorts the pages, drops the index and derives the runs, so it has to come after the last add
 * and before any size, check or write function. Each writer works out its output size first and
 * hands it on with the sink.
 */
#include "formats/image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "formats/block_encoding.h"
#include "formats/page_mask.h"
#include "formats/piece_buffer.h"
#include "formats/record_output.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

namespace {

constexpr std::uint64_t PAGE = UF2_PAGE_SIZE;

PageMask full_mask() {
  PageMask mask;
  mask.fill(~std::uint64_t{0});
  return mask;
}

// The lowest byte both masks mark, as an offset in the page.
std::optional<std::size_t> first_shared(const PageMask& a, const PageMask& b) {
  // Bit b of word w stands for page byte w * 64 + b, so the first word with a common bit, and its
  // lowest such bit, give the answer: bit 3 of word 1 is offset 67.
  for (std::size_t word = 0; word < a.size(); ++word)
    if (const std::uint64_t shared = a[word] & b[word]; shared != 0)
      return word * 64 + static_cast<std::size_t>(std::countr_zero(shared));
  return std::nullopt;
}

// Calls `segment(address, bytes)` for each run of written bytes within each
// page, pages in order.
template <typename Segment>
void for_each_segment(const Image& image, Segment&& segment) {
  for (const ImagePage& page : image.pages()) {
    if (is_full(page.written)) {
      segment(page.addr, ByteView(page.bytes));
      continue;
    }
    std::size_t i = 0;
    // With bytes 0-3 and 8-9 written, this yields a segment of 4 bytes at offset 0 and one of 2
    // bytes at offset 8.
    while (i < PAGE) {
      while (i < PAGE && !is_written(page.written, i)) ++i;
      const std::size_t begin = i;
      while (i < PAGE && is_written(page.written, i)) ++i;
      // When the tail of a page is unwritten, the last round ends with begin and i both at the
      // page size; the test keeps an empty segment from being passed on.
      if (i > begin) segment(page.addr + begin, ByteView(page.bytes).subspan(begin, i - begin));
    }
  }
}

// The image's segments, for the record writers.
ForEachRun segments_of(const Image& image) {
  // The image is captured by reference, so it must outlive the returned function.
  return [&image](const RunVisitor& visit) { for_each_segment(image, visit); };
}

}  // namespace

ImagePage& Image::page_at(std::uint64_t addr) {
  // The index is given pages_.size() as the position of a new page, so the page must be appended
  // right after, before anything else changes pages_.
  const auto [found, added] =
      index_.find_or_add(addr, pages_.size(), [this](std::size_t at) { return pages_[at].addr; });
  if (!added) return pages_[found];
  ImagePage& page = pages_.emplace_back();
  page.addr = addr;
  // The allocator leaves new elements uninitialised, so without this the mask would hold arbitrary
  // bits. The page's bytes stay undefined until written, and readers must consult the mask first.
  page.written = PageMask{};
  return page;
}

std::optional<std::uint64_t> Image::add_page(std::uint64_t addr, const std::uint8_t* bytes,
                                             const PageMask& mask) {
  ImagePage& page = page_at(addr);
  // Checked before any byte is copied, so an overlap leaves the page's contents as they were.
  // Equal values at a shared address count as an overlap too.
  if (const auto shared = first_shared(page.written, mask)) return addr + *shared;
  if (is_full(mask)) {
    std::memcpy(page.bytes.data(), bytes, PAGE);
  } else {
    for (std::size_t i = 0; i < PAGE; ++i)
      if (is_written(mask, i)) page.bytes[i] = bytes[i];
  }
  for (std::size_t word = 0; word < mask.size(); ++word) page.written[word] |= mask[word];
  return std::nullopt;
}

void Image::reserve_more(std::size_t count) {
  // Counts each incoming page as new; pages the image already holds only leave spare room.
  pages_.reserve(pages_.size() + count);
  index_.reserve(pages_.size() + count, [this](std::size_t at) { return pages_[at].addr; });
}

std::optional<std::uint64_t> Image::add(const PageImage& pages) {
  reserve_more(pages.pages().size());
  std::optional<std::uint64_t> lowest;
  for (std::size_t i = 0; i < pages.pages().size(); ++i) {
    const Block& page = pages.pages()[i];
    const auto shared = add_page(page.addr, page.bytes.data(), pages.written()[i]);
    // The loop goes on after an overlap because the pages of a PageImage need not ascend, so a
    // later one may share a lower address.
    if (shared && (!lowest || *shared < *lowest)) lowest = shared;
  }
  return lowest;
}

std::optional<std::uint64_t> Image::add(std::uint64_t address, ByteView bytes) {
  // Counts the pages touched: 32 bytes at 0x1F0 end at 0x20F, so 2 - 1 + 1 = 2 pages. Empty input
  // is handled apart because the address of its last byte would lie before its first.
  const std::size_t count = static_cast<std::size_t>(
      bytes.empty() ? 0 : ((address + bytes.size() - 1) / PAGE - address / PAGE + 1));
  reserve_more(count);
  std::optional<std::uint64_t> lowest;
  // Reused between pieces without clearing; the mask keeps add_page from copying stale bytes.
  std::array<std::uint8_t, UF2_PAGE_SIZE> partial{};
  while (!bytes.empty()) {
    const std::uint64_t addr = address & ~(PAGE - 1);
    const auto in_page = static_cast<std::size_t>(address - addr);
    // Only the first and last pieces can be partial: from 0x1F0 the first takes 16 bytes, and the
    // next starts on the page boundary at 0x200.
    const std::size_t n = std::min<std::size_t>(bytes.size(), PAGE - in_page);
    std::optional<std::uint64_t> shared;
    if (n == PAGE) {
      shared = add_page(addr, bytes.data(), full_mask());
    } else {
      PageMask mask{};
      mark_written(mask, in_page, n);
      std::memcpy(partial.data() + in_page, bytes.data(), n);
      shared = add_page(addr, partial.data(), mask);
    }
    if (shared && (!lowest || *shared < *lowest)) lowest = shared;
    bytes = bytes.subspan(n);
    address += n;
  }
  return lowest;
}

void Image::finish() {
  const auto by_address = [](const ImagePage& a, const ImagePage& b) { return a.addr < b.addr; };
  if (!std::is_sorted(pages_.begin(), pages_.end(), by_address)) {
    // Positions are sorted rather than pages, so each page is copied just once, into its final
    // place.
    std::vector<std::size_t> order(pages_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [this](std::size_t a, std::size_t b) { return pages_[a].addr < pages_[b].addr; });
    std::vector<ImagePage, LargeBufferAllocator<ImagePage>> sorted;
    sorted.reserve(pages_.size());
    for (const std::size_t i : order) sorted.push_back(pages_[i]);
    pages_ = std::move(sorted);
  }
  index_ = PageIndex();  // the pages are found by their order from here on
  // After sorting, the last page alone tells whether any address passes 32 bits, and the loop then
  // meets the lowest such page first.
  if (!pages_.empty() && pages_.back().addr > 0xFFFFFFFFu) {
    for (const ImagePage& page : pages_)
      if (page.addr > 0xFFFFFFFFu) refuse_target_address(page.addr);
  }
  runs_.clear();
  for_each_segment(*this, [this](std::uint64_t address, ByteView bytes) {
    // Segments stop at page ends, so touching ones are joined here: 0x1F0-0x200 and 0x200-0x210
    // become one run.
    if (!runs_.empty() && runs_.back().end == address)
      runs_.back().end += bytes.size();
    else
      runs_.push_back({address, address + bytes.size()});
  });
}

std::uint64_t Image::data_bytes() const {
  std::uint64_t bytes = 0;
  for (const ImageRun& run : runs_) bytes += run.end - run.first;
  return bytes;
}

std::vector<ImageRun> runs_of_pages(const PageImage& pages) {
  std::vector<ImageRun> runs;
  for (std::size_t i = 0; i < pages.pages().size(); ++i) {
    const std::uint64_t addr = pages.pages()[i].addr;
    const PageMask& mask = pages.written()[i];
    for (std::size_t byte = 0; byte < PAGE; ++byte) {
      if (!is_written(mask, byte)) continue;
      // Bytes join a run only if they directly follow the one before in page order. Full pages
      // stored as 0x200, then 0x100, give two touching runs even after the sort.
      if (!runs.empty() && runs.back().end == addr + byte)
        ++runs.back().end;
      else
        runs.push_back({addr + byte, addr + byte + 1});
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const ImageRun& a, const ImageRun& b) { return a.first < b.first; });
  return runs;
}

void check_binary_of_image(const Image& image) {
  const std::vector<ImageRun>& runs = image.runs();
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const std::uint64_t gap = runs[i].first - runs[i - 1].end;
    // A gap of exactly the limit passes. Since `end` is exclusive, the message names end - 1, the
    // last address that holds data.
    if (gap > static_cast<std::uint64_t>(UF2_MAX_PADDING))
      throw ConversionError("The gap of " + std::to_string(gap) + " bytes between " +
                            format_hex(runs[i - 1].end - 1) + " and " + format_hex(runs[i].first) +
                            " is more than the 10 MiB a binary image is filled with; -O hex or "
                            "-O srec leaves gaps out");
  }
}

std::uint64_t binary_size_of_image(const Image& image) {
  if (image.runs().empty()) return 0;
  return image.runs().back().end - image.runs().front().first;
}

void write_binary_of_image(const Image& image, std::uint8_t gap_fill, const ByteSink& sink) {
  // Runs before anything is appended, so a refused image produces no output.
  check_binary_of_image(image);
  PieceBuffer out(sink, binary_size_of_image(image));
  if (image.runs().empty()) return out.flush();
  std::uint64_t at = image.runs().front().first;  // the next address written
  const std::uint64_t end = image.runs().back().end;
  for (const ImagePage& page : image.pages()) {
    // Clips the page to the span of the runs. With runs 0x110-0x120 and 0x300-0x310, page 0x100
    // gives 0xF0 bytes from 0x110, then 0x100 fill bytes follow, then 16 bytes of page 0x300:
    // 0x200 in all, as binary_size_of_image says.
    const std::uint64_t first = std::max(at, page.addr);
    const std::uint64_t last = std::min(end, page.addr + PAGE);
    if (first >= last) continue;
    out.append_fill(first - at, gap_fill);
    const auto from = static_cast<std::size_t>(first - page.addr);
    const auto count = static_cast<std::size_t>(last - first);
    std::uint8_t* bytes = out.claim(count);
    std::memcpy(bytes, page.bytes.data() + from, count);
    // The copy above also took bytes that were never written and have no defined value; they are
    // replaced here.
    if (!is_full(page.written))
      for (std::size_t i = 0; i < count; ++i)
        if (!is_written(page.written, from + i)) bytes[i] = gap_fill;
    at = last;
  }
  out.flush();
}

void check_uf2_of_image_pages(const Image& image) {
  // The writer's block numbers and total are 32-bit, and its narrowing of the page count relies on
  // this limit.
  if (image.pages().size() > 0xFFFFFFFFu) throw ConversionError("Too many pages for one UF2 file");
}

std::uint64_t uf2_size_of_image_pages(const Image& image) {
  return std::uint64_t{image.pages().size()} * UF2_BLOCK_SIZE;
}

void write_uf2_of_image_pages(const Image& image, std::optional<std::uint32_t> family,
                              std::uint8_t gap_fill, const ByteSink& sink) {
  check_uf2_of_image_pages(image);
  PieceBuffer out(sink, uf2_size_of_image_pages(image));
  const auto total = static_cast<std::uint32_t>(image.pages().size());
  std::array<std::uint8_t, UF2_PAGE_SIZE> filled;
  for (std::uint32_t number = 0; number < total; ++number) {
    const ImagePage& page = image.pages()[number];
    const std::uint8_t* payload = page.bytes.data();
    if (!is_full(page.written)) {
      // The image is const, so gaps are filled in a copy; full pages are encoded straight from the
      // image.
      filled = page.bytes;
      fill_unwritten(filled.data(), page.written, gap_fill);
      payload = filled.data();
    }
    // Narrowing the address loses nothing because finish has refused pages above 32 bits.
    encode_block(out.claim(UF2_BLOCK_SIZE), static_cast<std::uint32_t>(page.addr), payload, number,
                 total, family);
  }
  out.flush();
}

std::uint64_t hex_size_of_image(const Image& image) {
  std::uint64_t size = HEX_END_SIZE;
  // One HexUpper serves all the segments, since whether an address record is needed depends on the
  // segment before.
  HexUpper upper;
  for_each_segment(image, [&](std::uint64_t address, ByteView bytes) {
    size += hex_run_size(upper, address, bytes.size());
  });
  return size;
}

void write_hex_of_image(const Image& image, const ByteSink& sink) {
  // The size and the output come from the same walk over segments; splitting them differently in
  // one place would make the two disagree.
  write_hex_of_runs(hex_size_of_image(image), segments_of(image), sink);
}

std::uint64_t srec_size_of_image(const Image& image) {
  std::uint64_t size = SREC_FRAME_SIZE;
  for_each_segment(image, [&size](std::uint64_t address, ByteView bytes) {
    size += srec_run_size(address, bytes.size());
  });
  return size;
}

void write_srec_of_image(const Image& image, std::uint32_t start, const ByteSink& sink) {
  write_srec_of_runs(srec_size_of_image(image), start, segments_of(image), sink);
}

}  // namespace uf2kit
