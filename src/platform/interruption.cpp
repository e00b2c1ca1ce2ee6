// What both systems share of an interruption: the answer to each event, the error it ends a run
// with.

#include "platform/interruption.h"

namespace converter::platform {

ControlAnswer answer_to(ControlEvent event) noexcept {
  switch (event) {
    case ControlEvent::interrupt:
    case ControlEvent::brk: return {true, false};
    case ControlEvent::close:
    case ControlEvent::logoff:
    case ControlEvent::shutdown: return {true, true};
  }
  return {true, false};
}

io::Error interruption_error() {
  return io::Error::custom(io::ErrorKind::Interrupted, "the run was interrupted");
}

}  // namespace converter::platform
