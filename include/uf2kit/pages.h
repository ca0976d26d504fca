// Target memory assembled page by page from data that may arrive in any
// order, as Intel HEX records do, and written out as UF2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <uf2kit/bytes.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

// One 256-byte page of the image: target memory being assembled, and later
// the payload of one UF2 block. Bytes never written are zero.
struct Block {
  std::uint64_t addr = 0;  // a multiple of 256
  std::array<std::uint8_t, UF2_PAGE_SIZE> bytes{};
};

// Which of a page's 256 bytes received data: bit i of word i / 64 for byte i.
using PageMask = std::array<std::uint64_t, UF2_PAGE_SIZE / 64>;

// The pages of an image in the order each first received data.
class PageImage {
 public:
  PageImage();
  ~PageImage();
  PageImage(PageImage&& other) noexcept;
  PageImage& operator=(PageImage&& other) noexcept;

  // Puts `data` at `address`, spilling into the following pages; a later
  // byte wins over an earlier one at the same address.
  void write(std::uint64_t address, ByteView data);

  std::span<const Block> pages() const;

  // For each page of pages(), at the same position, the bytes written.
  std::span<const PageMask> written() const;

  // Makes room for `count` pages up front, so that a large image is not
  // moved while it grows.
  void reserve(std::size_t count);

  // Target address of the first data: the image's start address.
  std::optional<std::uint32_t> start_address;

 private:
  // The pages and the index that finds a page by its address.
  struct Memory;
  std::unique_ptr<Memory> memory_;
  // The readers' way to the pages' memory, to add a stretch's pages at once.
  friend struct PageImageMemory;
};

// The same pages and start address, in ascending address order.
PageImage sorted_by_address(const PageImage& image);

// The size of the UF2 encoding of `image`: one block per page.
std::uint64_t uf2_size_of_pages(const PageImage& image);

// Throws ConversionError when a page's address does not fit 32 bits (naming
// the first such page) or there are too many pages for one file.
void check_uf2_of_pages(const PageImage& image);

// Writes one block per page, in page order, to `sink`, after running
// check_uf2_of_pages. The bytes of a page no data reached are `gap_fill`.
void write_uf2_of_pages(const PageImage& image, std::optional<std::uint32_t> familyid,
                        const ByteSink& sink, std::uint8_t gap_fill = 0);

}  // namespace uf2kit
