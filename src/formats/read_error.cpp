// The messages and causes of `ReadError` (read_error.h).

#include "formats/read_error.h"

namespace converter::formats {

std::string ReadError::message() const {
  if (const InvalidLine* invalid = invalid_line()) return "Line is not valid: " + invalid->line;
  return "IoError occurred";
}

const io::Error* ReadError::cause() const noexcept {
  const IoError* io = io_error();
  return io == nullptr ? nullptr : &io->error;
}

}  // namespace converter::formats
