// Tests of the progress title: its texts and where it is shown.

#include "bin/tessaro/progress_title.h"

#include <gtest/gtest.h>

namespace converter {
namespace {

using platform::Language;

// Runs two tables, one over the title's text and one over the decision to show it. Both compare
// return values only, so no real console is needed and no title is changed.
TEST(ProgressTitle, CountsInTheUsersLanguage) {
  struct Case {
    Language language;
    std::size_t done;
    std::optional<std::size_t> total;
    const char* title;
  };
  // The rows with a count of one pin down which number picks the singular: `done` while reading,
  // `total` while writing, so "0 / 1" still takes "file".
  const Case cases[] = {
      {Language::german, 49626, 100000, "tessaro \u2013 49.626 / 100.000 Dateien"},
      {Language::english, 49626, 100000, "tessaro \u2013 49,626 / 100,000 files"},
      {Language::german, 1234, std::nullopt, "tessaro \u2013 1.234 Dateien gelesen"},
      {Language::english, 7, std::nullopt, "tessaro \u2013 7 files read"},
      {Language::german, 1, std::nullopt, "tessaro \u2013 1 Datei gelesen"},
      {Language::english, 1, std::nullopt, "tessaro \u2013 1 file read"},
      {Language::german, 1, 1, "tessaro \u2013 1 / 1 Datei"},
      {Language::english, 0, 1, "tessaro \u2013 0 / 1 file"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_title(c.language, c.done, c.total), c.title);
}

// The title is a person's: shown where a console window is seen, never for a hidden one.
TEST(ProgressTitle, ShownOnlyInAConsoleWindowSomebodySees) {
  struct Case {
    const char* what;
    std::optional<platform::ConsoleFacts> facts;
    bool shown;
  };
  // The scheduled task differs from the double-clicked run only in its last field, the window
  // station's visibility, and that alone turns the title off. Redirected output does not, and a
  // process count of zero does even when the station is visible.
  const Case cases[] = {
      {"double-clicked", platform::ConsoleFacts{1, true, true, true}, true},
      {"from cmd, output redirected", platform::ConsoleFacts{2, true, false, true}, true},
      {"a scheduled task", platform::ConsoleFacts{1, true, true, false}, false},
      {"no console process list", platform::ConsoleFacts{0, false, false, true}, false},
      {"no console at all", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(shows_progress_in_title(c.facts), c.shown) << c.what;
}

}  // namespace
}  // namespace converter
