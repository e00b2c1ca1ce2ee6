#pragma once

// How a summary file is written, decided from what its name holds now.

#include <cstdint>

#include "base/io_error.h"
#include "platform/file.h"

namespace converter::formats::tessaro {

enum class WriteMode {
  replace,   // a new file beside the name takes its place in one step: whole or not at all
  in_place,  // the file at the name is written where it is, keeping only whole lines on failure
  refuse,    // nothing is written; the run ends
};

// What a summary file name holds, as far as the choice of the writing mode goes.
struct NameFacts {
  platform::EntryType type = platform::EntryType::missing;  // links not followed
  std::uint64_t link_count = 1;
  // The file is a source read in this run, or a summary file written earlier in this run.
  bool read_or_written = false;
  // Another program holds it open and lets others write it but not delete it (Windows).
  bool held_without_delete_sharing = false;
  // A one-step replace was tried or prepared and cannot keep what the file has: the directory
  // takes no new file, its owner or access list cannot be given to a new file, or the system
  // does not replace this name (a mount point).
  bool replace_impossible = false;
  // The name holds something it did not hold at its group's turn: it appeared, or another file or
  // a link took its place, while the file was written. That was not put there for this file, so it
  // is never followed or written where it is.
  bool not_as_at_turn = false;
  // The file system gives the file no identity that tells (a share without lasting file IDs), so
  // only names tell it from a source, and only for names in the output directory: a second name
  // elsewhere cannot be told from a source's.
  bool identity_unknown = false;
};

// Replace: the name is absent, or holds a regular file with one name. In place: a symbolic link
// (put there on purpose), a file with several names (each must keep seeing it), a device, or a
// file that a one-step replace cannot keep as it is. Refuse: a FIFO, a socket, a directory, a
// file of this run, a file with several names or a symbolic link whose identity is unknown (it
// may be a source's second name, or lead to a source), or a missing name that cannot be created.
// What a name did not hold at its group's turn is replaced (a link itself, not what it leads to) or
// refused, never written in place.
WriteMode choose_write_mode(const NameFacts& facts) noexcept;

// Whether the error met while a new file was given what the old one keeps (owner, mode, access
// list, attributes) means that a one-step replace cannot keep the file as it is, so that it is
// written in place: only a refusal of access. Anything else (a redirector's error, say) fails the
// group, since writing in place would then be chosen for a fault and not for the file.
bool metadata_refusal_means_in_place(const io::Error& error) noexcept;

// Whether the error met while an encrypted new file was made for an encrypted summary means that
// the summary is written in place, where it stays encrypted: the file system or the system
// encrypts no new file (Unsupported: EFS off, not offered, not set up for the user) or access is
// refused (PermissionDenied). Any other fault (a full disk, a quota, a lost connection) fails the
// group instead, since writing in place would cut the old summary before it meets the same fault.
bool encryption_refusal_means_in_place(const io::Error& error) noexcept;

}  // namespace converter::formats::tessaro
