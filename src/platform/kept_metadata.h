#pragma once

// What a Windows file that replaces another keeps of it besides its content: which attributes, and
// whether its access list. Plain decisions on plain values, so they are built and tested on every
// platform.

#include <cstdint>

namespace converter::platform {

// The attributes that a file replacing one with `attributes` takes over: what a user sets on a
// file (read-only, hidden, system, archive, not content indexed). What the system or another
// program set about the old file's storage (offline, temporary, sparse, compressed, encrypted,
// a cloud folder's pinning and recall state, a reparse point) does not describe the new, complete
// local file. FILE_ATTRIBUTE_NORMAL where nothing is kept, as the system wants it.
std::uint32_t kept_attributes(std::uint32_t attributes) noexcept;

// Whether a new file with `new_attributes` may take the place of one with `old_attributes` as far
// as encryption goes: a file a user encrypted (EFS) is never replaced by a plain one, whose content
// anyone with access to the disk could read. Where the new file is not encrypted, the old one is
// written where it is and stays encrypted.
bool keeps_encryption(std::uint32_t old_attributes, std::uint32_t new_attributes) noexcept;

// What an access list holds: nothing at all (the file system keeps none), only entries inherited
// from the directory, or entries of the file's own.
enum class AccessEntries { none, inherited_only, own };

// Whether the replacing file must be given the old file's access list. A list of inherited entries
// only is what the new file, made in the same directory, has anyway; so giving it, which needs the
// right to change access lists that a share's "Change" permission does not grant, is asked for
// only for entries of the file's own, or a list protected from inheritance.
bool copies_access_list(AccessEntries entries, bool protected_from_inheritance) noexcept;

}  // namespace converter::platform
