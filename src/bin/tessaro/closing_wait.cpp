// The decision whether a run waits for a key, and the prompt it shows (closing_wait.h).

#include "bin/tessaro/closing_wait.h"

#include <fmt/format.h>

#include <thread>

#include "bin/tessaro/logging.h"
#include "platform/interruption.h"

namespace converter {

namespace {

// The count must be exactly 1: 0, where there is no list of processes, fails just as 2 does, a
// console shared with a shell. Waiting and holding selection off both rest on this one test, so
// they cannot disagree about the window.
bool in_window_of_its_own(const platform::ConsoleFacts& facts) noexcept {
  return facts.attached_processes == 1 && facts.input_is_console && facts.error_is_console &&
         facts.window_station_visible;
}

}  // namespace

bool waits_before_closing(const platform::ConsoleFacts& facts, Outcome outcome) noexcept {
  return outcome != Outcome::clean && in_window_of_its_own(facts);
}

bool skip_is_news(const std::filesystem::path& path) noexcept {
  return !is_log_file(path);
}

bool holds_selection_off(const platform::ConsoleFacts& facts) noexcept {
  return in_window_of_its_own(facts);
}

std::string closing_reason(platform::Language language, Outcome outcome, bool log_file_complete) {
  const bool german = language == platform::Language::german;
  if (outcome == Outcome::failed) {
    if (!log_file_complete) {
      return german ? "Der Lauf ist fehlgeschlagen; die Meldung steht oben.\n"
                    : "The run failed; the report is above.\n";
    }
    return german ? "Der Lauf ist fehlgeschlagen; die Meldung steht oben, die Einzelheiten in "
                    "log.txt.\n"
                  : "The run failed; the report is above, the details are in log.txt.\n";
  }
  // Every outcome but failed ends up here, clean included, so a clean run has to be ruled out
  // before with waits_before_closing.
  if (!log_file_complete) {
    return german ? "Beim Lauf gab es Warnungen; die Einzelheiten stehen oben.\n"
                  : "The run gave warnings; the details are above.\n";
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
  // The carriage return goes back to the start of the line. From 10 to 9 the text gets one
  // character shorter, and its last blank lands on the full stop of "10 s.".
  return fmt::format("\rPress any key to close this window; it closes by itself in {} s. ",
                     left.count());
}

void wait_before_closing(platform::Language language, Outcome outcome, bool log_file_complete) {
  platform::write_stderr(closing_reason(language, outcome, log_file_complete));
  // Keys pressed during the run would otherwise end the wait at once.
  platform::discard_console_input();
  constexpr auto k_step = std::chrono::milliseconds(100);
  // Shows 60 down to 1; at 0 the loop ends without another line.
  for (auto left = k_closing_wait; left.count() > 0; --left) {
    platform::write_stderr(closing_countdown(language, left));
    // In steps, so that a Ctrl+C or a closed window is seen at once.
    for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::seconds(1);
         waited += k_step) {
      // Looked at before each step, so a request is seen within about 100 ms. The countdown has no
      // line end, so each way out writes one.
      if (platform::interruption_requested()) {
        platform::write_stderr("\n");
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      if (platform::wait_for_key(k_step)) {
        platform::write_stderr("\n");
        return;
      }
      // A console that cannot be waited on returns at once: the step is slept instead.
      const auto spent = std::chrono::steady_clock::now() - start;
      // A wait that fails after 2 ms sleeps the other 98. Since `waited` counts steps and not the
      // clock, the whole countdown would otherwise rush past.
      if (spent < k_step) std::this_thread::sleep_for(k_step - spent);
    }
  }
  platform::write_stderr("\n");
}

}  // namespace converter
