#pragma once

// `io::Error`, the program's error value on every platform: its kind, the system's code and
// message.

#include <optional>
#include <string>
#include <string_view>

namespace converter::io {

// What went wrong, independent of the platform's error numbers.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  IsADirectory,
  NotADirectory,
  InvalidInput,
  InvalidData,
  StorageFull,
  FileTooLarge,
  ReadOnlyFilesystem,
  InvalidFilename,
  FilesystemLoop,
  ResourceBusy,
  Interrupted,
  WouldBlock,
  WriteZero,
  OutOfMemory,
  Unsupported,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind);

// An error of the file layer: either reported by the operating system (with its error number and
// message text) or raised by the file layer itself (with a fixed kind and message).
class Error {
 public:
  // An error the operating system reported as `code`, with the kind it maps to and the system's
  // message text for it (platform::os_error builds these).
  static Error os(int code, ErrorKind kind, std::string text);
  static Error custom(ErrorKind kind, std::string message);

  ErrorKind kind() const noexcept { return m_kind; }
  std::optional<int> os_code() const noexcept { return m_os_code; }

  // "<system text> (os error N)" for an operating-system error, the fixed message otherwise.
  std::string message() const;

  // `Os { code: N, kind: K, message: "M" }` or `Error { kind: K, message: "M" }`.
  std::string labelled() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(std::optional<int> os_code, ErrorKind kind, std::string text)
      : m_os_code(os_code), m_kind(kind), m_text(std::move(text)) {}

  std::optional<int> m_os_code;
  ErrorKind m_kind;
  std::string m_text;
};

}  // namespace converter::io
