// Every byte of a large buffer is touched once, and on virtual machines a
// page fault per 4 KiB page costs more than the conversion itself. Buffers of
// 64 KiB and more are therefore placed on 2 MiB boundaries and offered to
// the kernel for transparent huge pages, which take one fault per 2 MiB.
// Everything is still released with free(), so small and large allocations
// mix freely. Built into the executable only.
#if defined(__linux__)

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t LARGE_BUFFER = std::size_t{64} * 1024;
constexpr std::size_t HUGE_PAGE = std::size_t{2} * 1024 * 1024;

void* allocate_once(std::size_t size) {
  if (size < LARGE_BUFFER) return std::malloc(size == 0 ? 1 : size);
  if (size > static_cast<std::size_t>(-1) - HUGE_PAGE) return nullptr;
  const std::size_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  void* memory = nullptr;
  if (posix_memalign(&memory, HUGE_PAGE, rounded) != 0) return nullptr;
  madvise(memory, rounded, MADV_HUGEPAGE);  // only advice: without it the buffer still works
  return memory;
}

void* allocate(std::size_t size) {
  for (;;) {
    if (void* memory = allocate_once(size)) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#endif
