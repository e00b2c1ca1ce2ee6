#include "bin/tessaro/closing_wait.h"

#include <fmt/format.h>

#include "bin/tessaro/logging.h"

namespace converter {

namespace {

bool in_window_of_its_own(const platform::ConsoleFacts& facts) noexcept {
  return facts.attached_processes == 1 && facts.input_is_console && facts.error_is_console &&
         facts.window_station_visible;
}

}  // namespace

bool waits_before_closing(const platform::ConsoleFacts& facts, Outcome outcome) noexcept {
  return outcome != Outcome::clean && in_window_of_its_own(facts);
}

bool skip_is_news(std::string_view name) noexcept {
  return name != k_log_file;
}

bool holds_selection_off(const platform::ConsoleFacts& facts) noexcept {
  return in_window_of_its_own(facts);
}

std::string closing_reason(platform::Language language, Outcome outcome) {
  const bool german = language == platform::Language::german;
  if (outcome == Outcome::failed) {
    return german ? "Der Lauf ist fehlgeschlagen; die Meldung steht oben, die Einzelheiten in "
                    "log.txt.\n"
                  : "The run failed; the report is above, the details are in log.txt.\n";
  }
  return german ? "Beim Lauf gab es Warnungen; die Einzelheiten stehen in log.txt.\n"
                : "The run gave warnings; the details are in log.txt.\n";
}

std::string closing_countdown(platform::Language language, std::chrono::seconds left) {
  // Blanks after the number cover the longer line of the second before.
  if (language == platform::Language::german) {
    return fmt::format(
        "\rEine Taste drücken, um dieses Fenster zu schließen; es schließt sich in {} s. ",
        left.count());
  }
  return fmt::format("\rPress any key to close this window; it closes by itself in {} s. ",
                     left.count());
}

void wait_before_closing(platform::Language language, Outcome outcome) {
  platform::write_stderr(closing_reason(language, outcome));
  platform::discard_console_input();
  for (auto left = k_closing_wait; left.count() > 0; --left) {
    platform::write_stderr(closing_countdown(language, left));
    if (platform::wait_for_key(std::chrono::seconds(1))) break;
  }
  platform::write_stderr("\n");
}

}  // namespace converter
