#include "formats/large_buffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace uf2kit {

namespace {

#if defined(__linux__)
constexpr std::size_t LARGE_BUFFER = std::size_t{64} * 1024;
constexpr std::size_t HUGE_PAGE = std::size_t{2} * 1024 * 1024;
#endif

}  // namespace

void* allocate_large(std::size_t size) {
  void* memory = nullptr;
#if defined(__linux__)
  if (size >= LARGE_BUFFER && size <= static_cast<std::size_t>(-1) - HUGE_PAGE) {
    const std::size_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (posix_memalign(&memory, HUGE_PAGE, rounded) != 0) throw std::bad_alloc();
    madvise(memory, rounded, MADV_HUGEPAGE);  // only advice: the buffer works without it
    return memory;
  }
#endif
  memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void free_large(void* memory) noexcept { std::free(memory); }

void release_large_prefix(void* memory, std::size_t size) noexcept {
#if defined(__linux__)
  // Only buffers placed on huge page boundaries: smaller ones share their
  // system pages with other allocations.
  if (reinterpret_cast<std::uintptr_t>(memory) % HUGE_PAGE != 0) return;
  const std::size_t whole = size & ~(HUGE_PAGE - 1);
  if (whole > 0) madvise(memory, whole, MADV_DONTNEED);
#else
  (void)memory;
  (void)size;
#endif
}

}  // namespace uf2kit
