// What both systems share of their errors.

#include "platform/errors.h"

namespace converter::platform {

io::Error os_error(int code) {
  return io::Error::os(code, os_error_kind(code), os_error_text(code));
}

}  // namespace converter::platform
