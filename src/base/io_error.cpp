// The kinds' names and the messages of `io::Error` (io_error.h).

#include "base/io_error.h"

#include <fmt/format.h>

namespace converter::io {

namespace {

// Quotes a message the way the labelled form shows text: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: a byte from 0x80 up would be negative there,
        // count as below 0x20 and be escaped. With it, the bytes of UTF-8 letters pass through
        // unchanged; 0x7f (DEL) lies above the range and is tested by itself.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The views point to string literals, so they stay valid for the whole run.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value that is none of the enumerators.
  return "Uncategorized";
}

// Storing a code is what marks the error as the system's: message() and labelled() choose their
// form by its presence, not by the kind.
Error Error::os(int code, ErrorKind kind, std::string text) {
  return Error(code, kind, std::move(text));
}

Error Error::custom(ErrorKind kind, std::string message) {
  return Error(std::nullopt, kind, std::move(message));
}

std::string Error::message() const {
  // Tests whether a code is there, not its value, so code 0 would still be shown as "(os error
  // 0)".
  if (m_os_code) return fmt::format("{} (os error {})", m_text, *m_os_code);
  return m_text;
}

std::string Error::labelled() const {
  if (m_os_code) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *m_os_code, kind_name(m_kind),
                       debug_quoted(m_text));
  }
  return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(m_kind), debug_quoted(m_text));
}

}  // namespace converter::io
