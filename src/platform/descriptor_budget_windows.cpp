// The Windows side of descriptor_budget.h: handles have no limit to raise or count against.

#include "platform/descriptor_budget.h"
#include "platform/windows_api.h"

namespace converter::platform {

std::size_t allow_open_files(std::size_t) noexcept {
  return std::size_t{1} << 20;
}

std::size_t free_descriptors(std::size_t wanted) noexcept {
  return allow_open_files(wanted);
}

void reserve_descriptor_table(std::size_t) noexcept {}

bool is_out_of_handles(const io::Error& error) noexcept {
  return error.os_code() == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace converter::platform
