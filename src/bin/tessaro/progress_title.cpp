// The progress texts of the console window's title (progress_title.h).

#include "bin/tessaro/progress_title.h"

#include <fmt/format.h>

#include <new>

#include "base/text.h"

namespace converter {

// Builds the title's wording and limits how often it reaches the console. `TitleProgress::show`
// passes the text from `progress_title` on, and `m_shown` links it to `restore`, which touches the
// window only after a title was attempted. The unit follows `done` while reading but `*total`
// while writing, so 0 of 1 gives "0 / 1 file".
std::string progress_title(platform::Language language, std::size_t done,
                           std::optional<std::size_t> total) {
  const bool german = language == platform::Language::german;
  const char separator = german ? '.' : ',';
  // "tessaro", an en dash, the counts.
  if (!total) {
    const char* unit = german ? (done == 1 ? "Datei gelesen" : "Dateien gelesen")
                              : (done == 1 ? "file read" : "files read");
    return fmt::format("tessaro \u2013 {} {}", group_digits(done, separator), unit);
  }
  const char* unit =
      german ? (*total == 1 ? "Datei" : "Dateien") : (*total == 1 ? "file" : "files");
  return fmt::format("tessaro \u2013 {} / {} {}", group_digits(done, separator),
                     group_digits(*total, separator), unit);
}

bool shows_progress_in_title(const std::optional<platform::ConsoleFacts>& facts) noexcept {
  return facts && facts->attached_processes > 0 && facts->window_station_visible;
}

void TitleProgress::show(std::size_t done, std::optional<std::size_t> total) noexcept {
  if (m_restored) return;
  const auto now = std::chrono::steady_clock::now();
  // Calls inside the interval are dropped, not queued: with 100 ms, calls at 0, 40 and 120 ms show
  // the first and third.
  if (m_shown && now - *m_shown < m_interval) return;
  // Set before the attempt, so one that runs out of memory also waits out the interval.
  m_shown = now;
  try {
    platform::set_console_title(progress_title(m_language, done, total));
  } catch (const std::bad_alloc&) {
    // A title is no more than a courtesy.
  }
}

void TitleProgress::restore() noexcept {
  if (m_restored) return;
  // Makes the destructor's call do nothing after an explicit restore.
  m_restored = true;
  if (m_shown) platform::restore_console_title();
}

}  // namespace converter
