#include "formats/tessaro/write_mode.h"

namespace converter::formats::tessaro {

WriteMode choose_write_mode(const Target& target) noexcept {
  using Kind = Target::Kind;
  if (target.read_or_written) return WriteMode::refuse;
  if (target.not_as_at_turn) {
    if (target.kind == Kind::fifo_or_socket || target.kind == Kind::directory) {
      return WriteMode::refuse;
    }
    return target.replace_impossible ? WriteMode::refuse : WriteMode::replace;
  }
  switch (target.kind) {
    case Kind::missing: return target.replace_impossible ? WriteMode::refuse : WriteMode::replace;
    case Kind::regular:
      if (target.link_count != 1 || target.held_without_delete_sharing ||
          target.replace_impossible) {
        return WriteMode::in_place;
      }
      return WriteMode::replace;
    case Kind::link:
    case Kind::device: return WriteMode::in_place;
    case Kind::fifo_or_socket:
    case Kind::directory: return WriteMode::refuse;
  }
  return WriteMode::refuse;
}

}  // namespace converter::formats::tessaro
