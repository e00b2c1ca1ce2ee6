#pragma once

// Why a file was given up: a line that is not a data line, or a failed file operation. The same
// value is how the writing phase fails (always an IoError there): the run ends with it.

#include <optional>
#include <string>
#include <variant>

#include "base/io_error.h"

namespace converter::formats {

struct InvalidLine {
  std::string line;  // as it stood in the file, without its line end
};

struct IoError {
  io::Error error;
};

class ReadError {
 public:
  ReadError(InvalidLine invalid) : m_kind(std::move(invalid)) {}     // NOLINT
  ReadError(io::Error error) : m_kind(IoError{std::move(error)}) {}  // NOLINT

  const InvalidLine* invalid_line() const noexcept { return std::get_if<InvalidLine>(&m_kind); }
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&m_kind); }

  // "Line is not valid: <line>" or "IoError occurred".
  std::string message() const;

  // The I/O error of an IoError; an InvalidLine has no cause.
  const io::Error* cause() const noexcept;

 private:
  std::variant<InvalidLine, IoError> m_kind;
};

}  // namespace converter::formats
