// Finds the page of an image that starts at an address, among the pages an
// image keeps in a list in the order they first received data.
//
// Tools write records in ascending address order, so while every new page
// lies above the last one the list itself is sorted: a page is found by
// binary search and a new one is added with one comparison, with no table
// at all. Only a page that comes out of order builds a table of 4-byte
// positions, with twice the slots of the pages; the addresses are the pages'
// own, looked up through the list. A hash map of nodes took 40 bytes and an
// allocation per page, and its scattered accesses were the slowest part of
// gathering a large HEX image in order.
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
  // Makes room for `count` pages, so that a table, once there is one, is
  // not rebuilt while they are added.
  template <typename AddressOf>
  void reserve(std::size_t count, AddressOf&& address_of) {
    reserved_ = std::max(reserved_, count);
    if (!ascending_ && count > slots_.size() / 2) rebuild(count, address_of);
  }

  // The position of the page at `base`, where the pages at positions 0 to
  // `next` - 1 are those indexed so far and `address_of(position)` is the
  // address of each. A page not there yet gets `next` as its position; the
  // second value then says it was added.
  template <typename AddressOf>
  std::pair<std::size_t, bool> find_or_add(std::uint64_t base, std::size_t next,
                                           AddressOf&& address_of) {
    if (ascending_) {
      if (next == 0 || base > address_of(next - 1)) {
        indexed_ = next + 1;
        return {next, true};
      }
      std::size_t low = 0;
      std::size_t high = next;  // the first page at base or above is in [low, high]
      while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (address_of(middle) < base)
          low = middle + 1;
        else
          high = middle;
      }
      if (address_of(low) == base) return {low, false};
      ascending_ = false;  // a page below the last one: from here on, the table
      rebuild(std::max(reserved_, next + 1), address_of);
    } else if (next + 1 > slots_.size() / 2) {
      rebuild(next + 1, address_of);
    }
    std::size_t slot = home_of(base);
    while (slots_[slot] != EMPTY) {
      if (address_of(std::size_t{slots_[slot]}) == base) return {slots_[slot], false};
      slot = (slot + 1) & (slots_.size() - 1);
    }
    if (next >= EMPTY) throw std::bad_alloc();  // more pages than 4-byte positions name
    slots_[slot] = static_cast<std::uint32_t>(next);
    indexed_ = next + 1;
    return {next, true};
  }

  // True while the pages indexed are in ascending address order, as a list
  // found by binary search.
  bool ascending() const { return ascending_; }

  // Notes `count` pages added after those indexed, at the next positions,
  // all above the last one: while ascending, nothing more is needed.
  void appended_above(std::size_t count) { indexed_ += count; }

  // Forgets every page, keeping the table's memory for the next ones.
  void clear() {
    ascending_ = true;
    indexed_ = 0;
  }

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

  // Pages mostly follow one another: multiplying the page number by a large
  // odd constant and taking the top bits scatters neighbours across the table.
  std::size_t home_of(std::uint64_t base) const {
    const std::uint64_t scattered = (base / 256) * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(scattered >> (64 - std::countr_zero(slots_.size())));
  }

  // A table for `count` pages, at most half its slots full so that probes
  // stay short, holding the pages indexed so far.
  template <typename AddressOf>
  void rebuild(std::size_t count, AddressOf&& address_of) {
    if (indexed_ >= EMPTY) throw std::bad_alloc();  // more pages than 4-byte positions name
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * count)), EMPTY);
    for (std::size_t position = 0; position < indexed_; ++position) {
      std::size_t slot = home_of(address_of(position));
      while (slots_[slot] != EMPTY) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = static_cast<std::uint32_t>(position);
    }
  }

  bool ascending_ = true;     // the pages so far, in ascending address order
  std::size_t indexed_ = 0;   // the pages at positions 0 to indexed_ - 1
  std::size_t reserved_ = 0;  // pages room was made for
  std::vector<std::uint32_t, LargeBufferAllocator<std::uint32_t>> slots_;
};

}  // namespace uf2kit
