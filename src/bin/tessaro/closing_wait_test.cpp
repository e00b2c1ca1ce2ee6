// Tests of the closing wait: when a run waits, and what it says.

#include "bin/tessaro/closing_wait.h"

#include <gtest/gtest.h>

namespace converter {
namespace {

using platform::Language;

// A run waits for a key, and every run holds console selection off, only in a window of its own
// that a person sees; and it waits only when there is something to read.
TEST(ClosingWait, OnlyARunInAWindowOfItsOwnWithSomethingToReadWaits) {
  struct Case {
    const char* what;
    platform::ConsoleFacts facts;
    bool own_window;
  };
  const Case cases[] = {
      {"double-clicked: alone on its console", {1, true, true, true}, true},
      {"started from cmd or PowerShell", {2, true, true, true}, false},
      {"input redirected", {1, false, true, true}, false},
      {"error output redirected", {1, true, false, true}, false},
      {"no console process list", {0, true, true, true}, false},
      {"a scheduled task: its window station is not shown", {1, true, true, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_selection_off(c.facts), c.own_window) << c.what;
    EXPECT_FALSE(waits_before_closing(c.facts, Outcome::clean)) << c.what;
    EXPECT_EQ(waits_before_closing(c.facts, Outcome::warned), c.own_window) << c.what;
    EXPECT_EQ(waits_before_closing(c.facts, Outcome::failed), c.own_window) << c.what;
  }
}

// The run's own log file is read as a source too, and skipped once its first line is on the
// disk: that is no reason to wait. Any other file skipped is.
TEST(ClosingWait, ASkippedFileIsNewsUnlessItIsTheLogFile) {
  struct Case {
    std::filesystem::path path;
    bool news;
  };
  const Case cases[] = {
      {"./log.txt", false},        {"log.txt", false},   {"./Log.txt", false},
      {"./LOG.TXT", false},        {"./data.txt", true}, {"./alt/log.txt", true},
      {"./alt/../log.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(skip_is_news(c.path), c.news) << c.path;
}

// What the waiting window says, in the user's language: why, where the details are, and the
// seconds left, shown again in place.
TEST(ClosingWait, SaysWhyAndCountsDownInTheUsersLanguage) {
  struct Case {
    Language language;
    Outcome outcome;
    bool log_file_complete;
    const char* reason;
  };
  const Case cases[] = {
      {Language::german, Outcome::warned, true,
       "Beim Lauf gab es Warnungen; die Einzelheiten stehen in log.txt.\n"},
      {Language::german, Outcome::failed, true,
       "Der Lauf ist fehlgeschlagen; die Meldung steht oben, die Einzelheiten in log.txt.\n"},
      {Language::english, Outcome::warned, true,
       "The run gave warnings; the details are in log.txt.\n"},
      {Language::english, Outcome::failed, true,
       "The run failed; the report is above, the details are in log.txt.\n"},
      // Where log.txt lacks records (it could not be opened or written, or logging never
      // started), nothing sends the user there.
      {Language::german, Outcome::warned, false,
       "Beim Lauf gab es Warnungen; die Einzelheiten stehen oben.\n"},
      {Language::german, Outcome::failed, false,
       "Der Lauf ist fehlgeschlagen; die Meldung steht oben.\n"},
      {Language::english, Outcome::warned, false,
       "The run gave warnings; the details are above.\n"},
      {Language::english, Outcome::failed, false, "The run failed; the report is above.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(closing_reason(c.language, c.outcome, c.log_file_complete), c.reason);
  }

  EXPECT_EQ(closing_countdown(Language::german, std::chrono::seconds(60)),
            "\rEine Taste drücken, um dieses Fenster zu schließen; es schließt sich in 60 s. ");
  EXPECT_EQ(closing_countdown(Language::english, std::chrono::seconds(9)),
            "\rPress any key to close this window; it closes by itself in 9 s. ");
  // A shorter line in place of a longer one leaves no character of it behind.
  const std::string ten = closing_countdown(Language::english, std::chrono::seconds(10));
  const std::string nine = closing_countdown(Language::english, std::chrono::seconds(9));
  EXPECT_EQ(nine.size() + 1, ten.size());
  EXPECT_EQ(ten.back(), ' ');
}

}  // namespace
}  // namespace converter
