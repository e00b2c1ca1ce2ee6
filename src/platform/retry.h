#pragma once

// Trying again what another program refused for a moment. A virus scanner, the search indexer or
// a backup or sync client opens a fresh or an old file for a moment; a rename, a delete or an open
// of that file then fails until it lets go. Such an operation is tried again after growing waits,
// about 1.3 seconds in all, before its failure stands. Plain arithmetic, built and tested on every
// platform; only the Windows program has errors that call for it.

#include <chrono>
#include <optional>

namespace converter::platform {

// How long to wait after the `failures`-th failure (counted from 1) of one operation before the
// next try; nothing once the waits are used up.
std::optional<std::chrono::milliseconds> wait_before_retry(int failures) noexcept;

// Whether the Windows error `code` is one that another program holding the file gives: access
// denied (a delete pending, a scanner's open without delete sharing), a sharing violation, a lock
// violation.
bool may_be_held_briefly(unsigned long code) noexcept;

// Whether opening a source file for reading that failed with the Windows error `code` is tried
// again: a sharing or lock violation, which a sync client, a backup tool or a scanner that opened
// a fresh file without sharing gives for a moment. Not access denied, which a source the user may
// not read gives for good, and which would cost every such file the waits.
bool source_may_be_held_briefly(unsigned long code) noexcept;

}  // namespace converter::platform
