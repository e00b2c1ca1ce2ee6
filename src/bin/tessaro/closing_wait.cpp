#include "bin/tessaro/closing_wait.h"

namespace converter {

bool waits_before_closing(const platform::ConsoleFacts& facts) noexcept {
  return facts.attached_processes == 1 && facts.input_is_console && facts.error_is_console;
}

}  // namespace converter
