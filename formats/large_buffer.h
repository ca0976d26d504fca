// Memory for buffers as large as a whole image.
//
// Every byte of such a buffer is touched once, and on virtual machines a page
// fault per 4 KiB page costs more than the conversion that fills the page.
// Where the system offers transparent huge pages, large buffers are
// therefore placed on 2 MiB boundaries and offered to it, which takes one
// fault per 2 MiB. Page faults of whole runs, counted by GNU time, with huge
// pages and without: binary -> UF2 of 64 MiB 108 and 16 712, UF2 -> binary
// of 128 MiB 1 165 and 34 122, HEX -> UF2 of 64 MiB (180 MiB of text) 208 and
// 65 359, C array of 16 MiB 84 and 4 425. Elements are left uninitialised when a container grows,
// since the buffers are filled right after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace uf2kit {

// Throws std::bad_alloc when the memory cannot be had.
void* allocate_large(std::size_t size);
void free_large(void* memory) noexcept;

// Hands the memory of the whole system pages among the first `size` bytes of
// a buffer from allocate_large back to the system, where it can be done:
// bytes a reader is done with, while it goes on to fill others. Those bytes
// read as zero afterwards (or keep their values where nothing was handed back).
void release_large_prefix(void* memory, std::size_t size) noexcept;

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t) noexcept { free_large(memory); }

  // Growing leaves new elements uninitialised; construction with values is as usual.
  template <typename U>
  void construct(U* at) noexcept(noexcept(::new (static_cast<void*>(at)) U)) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer as large as a whole file.
using LargeBytes = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace uf2kit
