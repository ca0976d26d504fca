// Pages gathered from one stretch of a file's records, apart from the pages of
// the stretches before it, and laid over those once they are all read: how a
// text is decoded by several threads with the same result as by one.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "formats/page_index.h"
#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit {

class StretchPages {
 public:
  void reserve(std::size_t count);

  // Puts `data` at `address` as PageImage::write does, noting which bytes
  // were written.
  void write(std::uint64_t address, ByteView data);

  // Lays the bytes this stretch wrote over `image`, the pages of the
  // stretches before it, as if its writes had followed theirs: a byte it
  // wrote wins, a byte it left alone keeps what they put there, and its
  // pages that `image` lacks are added in the order they first received data
  // here. Leaves this empty, its memory kept for the next stretch.
  void lay_over(PageImage& image);

  // Empties this, keeping its memory: a window's stretch takes a page's
  // memory once, however many windows it is used for.
  void clear();

 private:
  // Which bytes of a page were written: bit i of word i / 64 for byte i.
  using Written = std::array<std::uint64_t, UF2_PAGE_SIZE / 64>;

  std::size_t page_at(std::uint64_t base);
  // Lays page `i` over the image a run of written bytes at a time.
  void lay_page_over(std::size_t i, PageImage& image) const;

  // Plain memory, not huge pages: a stretch holds a fraction of a window's
  // pages, and each of up to 7 stretches would round its own up to 2 MiB.
  std::vector<Block> pages_;
  std::vector<Written> written_;  // beside pages_
  PageIndex index_;
  std::size_t current_ = 0;  // the page written last
};

}  // namespace uf2kit
