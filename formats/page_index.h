// Finds the page of an image that starts at an address: a table of 4-byte
// positions in the image's list of pages, with no memory of its own for each
// page beyond its slot.
//
// A hash map of address -> position took a node of 32 bytes and a bucket of
// 8 for every page, 10 MiB of the 90 MiB an image of 64 MiB was gathered in,
// and an allocation per page. Here a page costs two slots of 4 bytes at most,
// allocated in one piece; the addresses are the pages' own, looked up
// through the list.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "formats/large_buffer.h"

namespace uf2kit {

class PageIndex {
 public:
  // Makes room for `count` pages, so that the table is not rebuilt while
  // they are added.
  template <typename AddressOf>
  void reserve(std::size_t count, AddressOf&& address_of) {
    if (count > slots_.size() / 2) rebuild(table_size_for(count), address_of);
  }

  // The position of the page at `base`, where `address_of(position)` is the
  // address of the page at each position already in the index. A page not
  // there yet gets `next`, the number of pages indexed so far, as its
  // position; the second value then says it was added.
  template <typename AddressOf>
  std::pair<std::size_t, bool> find_or_add(std::uint64_t base, std::size_t next,
                                           AddressOf&& address_of) {
    if (next + 1 > slots_.size() / 2) rebuild(table_size_for(next + 1), address_of);
    std::size_t slot = home_of(base);
    while (slots_[slot] != EMPTY) {
      if (address_of(std::size_t{slots_[slot]}) == base) return {slots_[slot], false};
      slot = (slot + 1) & (slots_.size() - 1);
    }
    if (next >= EMPTY) throw std::bad_alloc();  // more pages than 4-byte positions name
    slots_[slot] = static_cast<std::uint32_t>(next);
    return {next, true};
  }

  // Forgets every page, keeping the table's memory for the next ones.
  void clear() { std::fill(slots_.begin(), slots_.end(), EMPTY); }

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

  // At least twice the slots of the pages: at most half of them full keeps
  // the probes short.
  static std::size_t table_size_for(std::size_t count) {
    return std::bit_ceil(std::max<std::size_t>(16, 2 * count));
  }

  // Pages mostly follow one another: multiplying the page number by a large
  // odd constant and taking the top bits scatters neighbours across the table.
  std::size_t home_of(std::uint64_t base) const {
    const std::uint64_t scattered = (base / 256) * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(scattered >> (64 - std::countr_zero(slots_.size())));
  }

  template <typename AddressOf>
  void rebuild(std::size_t size, AddressOf&& address_of) {
    std::vector<std::uint32_t, LargeBufferAllocator<std::uint32_t>> old;
    old.swap(slots_);
    slots_.assign(size, EMPTY);
    for (const std::uint32_t position : old) {
      if (position == EMPTY) continue;
      std::size_t slot = home_of(address_of(std::size_t{position}));
      while (slots_[slot] != EMPTY) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = position;
    }
  }

  std::vector<std::uint32_t, LargeBufferAllocator<std::uint32_t>> slots_;
};

}  // namespace uf2kit
