// The Windows side of pages.h: VirtualAlloc, pages made present by touching them.

#include "platform/pages.h"
#include "platform/windows_api.h"

namespace converter::platform {

void* allocate_pages(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t) noexcept {
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

bool prepare_pages(void* pages, std::size_t size) noexcept {
  // The system has no call for it, so each page is touched. The other thread may be writing the
  // same bytes at this moment: a locked "or 0" rewrites whatever it finds in one step, so it
  // never undoes a write, and it makes the page present, which a read would not on every system.
  constexpr std::size_t k_page = 4096;
  auto* bytes = static_cast<unsigned char*>(pages);
  for (std::size_t offset = 0; offset < size; offset += k_page) {
    __atomic_fetch_or(bytes + offset, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
  }
  return true;
}

}  // namespace converter::platform
