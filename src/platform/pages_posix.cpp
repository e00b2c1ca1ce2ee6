// The POSIX side of pages.h: mmap, huge pages where offered.

#include <sys/mman.h>

#include <cstdint>

#include "platform/pages.h"

namespace converter::platform {

void* allocate_pages(std::size_t size) noexcept {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(pages, size,
            MADV_HUGEPAGE);  // a hint; without huge pages the memory works all the same
#endif
  return pages;
}

void free_pages(void* pages, std::size_t size) noexcept {
  ::munmap(pages, size);
}

bool prepare_pages(void* pages, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  // Whole pages only: madvise wants an aligned start.
  constexpr std::uintptr_t k_page = 4096;
  auto start = (reinterpret_cast<std::uintptr_t>(pages) + k_page - 1) & ~(k_page - 1);
  auto end = reinterpret_cast<std::uintptr_t>(pages) + size;
  if (end <= start) return true;
  return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
#else
  (void)pages;
  (void)size;
  return false;
#endif
}

}  // namespace converter::platform
