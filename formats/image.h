// Several inputs' bytes gathered by address into one image, and the outputs
// written from it: UF2 of its pages, a flat binary image, Intel HEX,
// S-record and C array source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/large_buffer.h"
#include "formats/page_index.h"
#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit {

struct ImagePage {
  std::uint64_t addr = 0;  // a multiple of 256
  std::array<std::uint8_t, UF2_PAGE_SIZE> bytes;
  PageMask written;
};

// A run of addresses that all hold data: from `first` up to, not including, `end`.
struct ImageRun {
  std::uint64_t first;
  std::uint64_t end;
};

class Image {
 public:
  // Adds one input's bytes. Returns the lowest address the image held
  // already, in which case the image is left unusable for anything but
  // the refusal.
  std::optional<std::uint64_t> add(const PageImage& pages);
  std::optional<std::uint64_t> add(std::uint64_t address, ByteView bytes);

  // Makes room for `count` more pages at once, for an input added in
  // pieces: each add makes room only for its own, exactly.
  void reserve_more(std::size_t count);

  // Sorts the pages by address and finds the runs; call once, after the last add.
  void finish();

  std::span<const ImagePage> pages() const { return pages_; }
  const std::vector<ImageRun>& runs() const { return runs_; }
  // The number of bytes that hold data.
  std::uint64_t data_bytes() const;

 private:
  ImagePage& page_at(std::uint64_t addr);
  std::optional<std::uint64_t> add_page(std::uint64_t addr, const std::uint8_t* bytes,
                                        const PageMask& mask);

  std::vector<ImagePage, LargeBufferAllocator<ImagePage>> pages_;
  PageIndex index_;
  std::vector<ImageRun> runs_;
};

// The runs of addresses a page image holds, ascending.
std::vector<ImageRun> runs_of_pages(const PageImage& pages);

// Refuses a flat binary image whose gaps pass the padding limit of the
// UF2 -> binary conversion, naming the addresses on both sides.
void check_binary_of_image(const Image& image);

// The flat binary image from the lowest address to the highest, gaps filled.
std::uint64_t binary_size_of_image(const Image& image);
void write_binary_of_image(const Image& image, std::uint8_t gap_fill, const ByteSink& sink);

// One UF2 block per page, ascending, numbered as one run; unused bytes filled.
void check_uf2_of_image_pages(const Image& image);
std::uint64_t uf2_size_of_image_pages(const Image& image);
void write_uf2_of_image_pages(const Image& image, std::optional<std::uint32_t> family,
                              std::uint8_t gap_fill, const ByteSink& sink);

// Intel HEX of every byte the image holds: data records of at most 16 bytes,
// an extended linear address record wherever the upper 16 bits change, the
// end-of-file record; upper-case, LF line ends.
std::uint64_t hex_size_of_image(const Image& image);
void write_hex_of_image(const Image& image, const ByteSink& sink);

// S-record of every byte the image holds: an S0 header, S3 data records of
// at most 16 bytes, an S7 termination naming `start`; LF line ends.
std::uint64_t srec_size_of_image(const Image& image);
void write_srec_of_image(const Image& image, std::uint32_t start, const ByteSink& sink);

}  // namespace uf2kit
