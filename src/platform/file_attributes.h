#pragma once

// Which Windows file attributes a summary file keeps when it is replaced. Plain arithmetic on the
// attribute bits, so it is built and tested on every platform.

#include <cstdint>

namespace converter::platform {

// The attributes that a file replacing one with `attributes` takes over: what a user sets on a
// file (read-only, hidden, system, archive, not content indexed). What the system or another
// program set about the old file's storage (offline, temporary, sparse, compressed, encrypted,
// a cloud folder's pinning and recall state, a reparse point) does not describe the new, complete
// local file. FILE_ATTRIBUTE_NORMAL where nothing is kept, as the system wants it.
std::uint32_t kept_attributes(std::uint32_t attributes) noexcept;

}  // namespace converter::platform
