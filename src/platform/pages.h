#pragma once

// Memory in whole pages straight from the system, for large, long-lived data. Any thread may call
// these.

#include <cstddef>

namespace converter::platform {

// Zero-filled memory for large, long-lived data, in whole pages; backed by huge pages where the
// system offers them, so that filling it costs few page faults. nullptr when memory is exhausted.
void* allocate_pages(std::size_t size) noexcept;
void free_pages(void* pages, std::size_t size) noexcept;
// Has the system provide the pages of [pages, pages + size), within memory from allocate_pages,
// ahead of their first use, without changing what they hold; safe while another thread uses
// them. False where the system does not offer it.
bool prepare_pages(void* pages, std::size_t size) noexcept;

}  // namespace converter::platform
