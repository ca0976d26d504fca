// The memory of an image's pages, readied ahead of the writes that fill it.
//
// An image gathered from HEX takes its memory a page at a time as records
// reach new pages, and on a virtual machine the system's first touch of fresh
// memory costs more than decoding the records that fill it (HEX -> UF2 of a
// 64 MiB image: over a third of the run's processor time). Readied on a
// thread of its own while the text is decoded, that cost is taken off the
// thread that writes the pages.
#pragma once

#include <cstddef>
#include <span>
#include <thread>

#include <uf2kit/pages.h>

namespace uf2kit {

struct PageImageMemory {
  // Has the memory of the pages from position `first` on, `count` of them,
  // readied on a thread of its own, within the room made for them (reserve):
  // none past it. The thread ends when the memory is ready; it is joined
  // when the value given is destroyed.
  static std::jthread ready(const PageImage& image, std::size_t first, std::size_t count);

  // Adds whole pages with the bytes written of each at the end of the image,
  // as writing them one by one would, where that is only a copy: when the
  // image's pages are in ascending order and these are too, all above its
  // last. False, adding none, otherwise.
  static bool append_above(PageImage& image, std::span<const Block> pages,
                           std::span<const PageMask> written);
};

}  // namespace uf2kit
