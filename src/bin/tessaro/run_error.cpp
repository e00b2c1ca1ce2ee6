// `RunError` and the layout of the report on the standard error stream (run_error.h).

#include "bin/tessaro/run_error.h"

#include <fmt/format.h>

namespace converter {

namespace {

// `text` with `indent` inserted after every line feed inside it.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

std::string RunError::message() const {
  return std::visit([](const auto& error) { return error.message(); }, m_error);
}

std::vector<std::string> RunError::causes() const {
  const io::Error* cause = std::visit([](const auto& error) { return error.cause(); }, m_error);
  // An I/O error has no cause of its own, so the chain ends after it.
  if (cause == nullptr) return {};
  return {cause->message()};
}

std::string RunError::render_report(std::string_view message,
                                    const std::vector<std::string>& causes) {
  std::string out(message);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace converter
