#pragma once

// The value a failed run ends with, and the report the user sees for it.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/tessaro/logging.h"
#include "formats/read_error.h"

namespace converter {

class RunError {
 public:
  explicit RunError(formats::ReadError error) : m_error(std::move(error)) {}
  explicit RunError(StartupError error) : m_error(std::move(error)) {}

  std::string message() const;
  // The messages of the cause chain, the underlying error's own cause first.
  std::vector<std::string> causes() const;

  // The message and, when there are causes, a "Caused by:" part listing them.
  std::string report() const { return render_report(message(), causes()); }

  static std::string render_report(std::string_view message,
                                   const std::vector<std::string>& causes);

 private:
  std::variant<formats::ReadError, StartupError> m_error;
};

}  // namespace converter
