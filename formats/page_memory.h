// The memory of an image's pages as the readers that gather it reach it:
// pages decoded apart from the image, by the threads of a large text, join
// it with one copy where they can.
#pragma once

#include <span>

#include <uf2kit/pages.h>

namespace uf2kit {

struct PageImageMemory {
  // Adds whole pages with the bytes written of each at the end of the image,
  // as writing them one by one would, where that is only a copy: when the
  // image's pages are in ascending order and these are too, all above its
  // last. False, adding none, otherwise.
  static bool append_above(PageImage& image, std::span<const Block> pages,
                           std::span<const PageMask> written);
};

}  // namespace uf2kit
