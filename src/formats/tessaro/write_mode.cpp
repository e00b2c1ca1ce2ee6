// The choice of the writing mode and of what a refusal means (write_mode.h).

#include "formats/tessaro/write_mode.h"

namespace converter::formats::tessaro {

// Picks the mode from the facts alone, and the first rule that matches wins: a file of this run is
// refused whatever its type, then a name changed since its turn is settled, and only then does the
// type decide. The two predicates below sort errors by kind alone.
WriteMode choose_write_mode(const NameFacts& facts) noexcept {
  using platform::EntryType;
  if (facts.read_or_written) return WriteMode::refuse;
  // No path in this branch gives in_place: a device or a link count of 2, written in place further
  // down, gives replace here.
  if (facts.not_as_at_turn) {
    if (facts.type == EntryType::fifo_or_socket || facts.type == EntryType::directory) {
      return WriteMode::refuse;
    }
    return facts.replace_impossible ? WriteMode::refuse : WriteMode::replace;
  }
  switch (facts.type) {
    case EntryType::missing:
      return facts.replace_impossible ? WriteMode::refuse : WriteMode::replace;
    case EntryType::regular:
      // Must come before the next test, which would send two names with an unknown identity to
      // in_place.
      if (facts.link_count != 1 && facts.identity_unknown) return WriteMode::refuse;
      if (facts.link_count != 1 || facts.held_without_delete_sharing || facts.replace_impossible) {
        return WriteMode::in_place;
      }
      return WriteMode::replace;
    case EntryType::symlink:
      // Where identities tell nothing, what it leads to cannot be told from a source.
      return facts.identity_unknown ? WriteMode::refuse : WriteMode::in_place;
    case EntryType::device: return WriteMode::in_place;
    case EntryType::fifo_or_socket:
    case EntryType::directory: return WriteMode::refuse;
  }
  // Reached only when the type matches no case, since each case returns.
  return WriteMode::refuse;
}

bool metadata_refusal_means_in_place(const io::Error& error) noexcept {
  return error.kind() == io::ErrorKind::PermissionDenied;
}

bool encryption_refusal_means_in_place(const io::Error& error) noexcept {
  return error.kind() == io::ErrorKind::Unsupported ||
         error.kind() == io::ErrorKind::PermissionDenied;
}

}  // namespace converter::formats::tessaro
