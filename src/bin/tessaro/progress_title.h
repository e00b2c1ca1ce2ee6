#pragma once

// A long run shows how far it has got in its console window's title, not in its log: the files
// read, then the summary files written of all.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/console.h"

namespace converter {

// "tessaro – 1.234 Dateien gelesen" while reading (no `total`), "tessaro – 49.626 / 100.000
// Dateien" while writing; in English with "files read", "files" and commas between the thousands.
std::string progress_title(platform::Language language, std::size_t done,
                           std::optional<std::size_t> total);

// Where a person sees the window: in a console, in a window station that is shown. A scheduled
// task's hidden console is left alone, as is a run without a console.
bool shows_progress_in_title(const std::optional<platform::ConsoleFacts>& facts) noexcept;

// Shows the progress it is told in the title, at most once per `interval` besides the first, so
// that a run of many small files spends nothing on it; the window's own title comes back when
// it ends.
class TitleProgress {
 public:
  explicit TitleProgress(platform::Language language,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : m_language(language), m_interval(interval) {}
  TitleProgress(const TitleProgress&) = delete;
  TitleProgress& operator=(const TitleProgress&) = delete;
  ~TitleProgress() { restore(); }

  void files_read(std::size_t count) noexcept { show(count, std::nullopt); }
  void summaries_written(std::size_t done, std::size_t total) noexcept { show(done, total); }
  // The window's own title again; nothing more is shown after it.
  void restore() noexcept;

 private:
  void show(std::size_t done, std::optional<std::size_t> total) noexcept;

  platform::Language m_language;
  std::chrono::milliseconds m_interval;
  std::optional<std::chrono::steady_clock::time_point> m_shown;  // when it was last shown
  bool m_restored = false;
};

}  // namespace converter
