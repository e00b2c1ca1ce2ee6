// Tests of the Tessaro file-name rules: source, summary and pending-file names.

#include "formats/tessaro/file_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace converter::formats::tessaro {
namespace {

TEST(IsSourceName, SuffixAndPrefixAreExact) {
  struct Case {
    std::string_view name;
    bool source;
  };
  // The suffix alone is enough, so ".txt" counts, while "atxt" lacks its dot. The prefix excludes
  // a name only at its start and in its exact case, hence the last two are sources.
  const Case cases[] = {
      {"a.txt", true},
      {".txt", true},
      {"log.txt", true},
      {"a.TXT", false},
      {"a.txt.bak", false},
      {"atxt", false},
      {"Zusammenfassung_1_2.txt", false},
      {"Zusammenfassung.txt", false},
      {"zusammenfassung_1_2.txt", true},
      {"xZusammenfassung.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_source_name(c.name), c.source) << c.name;
}

// The key's texts as they are, and the extension of the last source read, or "txt".
TEST(SummaryFileName, KeyUnchangedAndTheExtensionReadOrTxt) {
  struct Case {
    GroupKey key;
    std::optional<std::string> extension;
    std::string name;
  };
  // Each text goes in as it stands: the leading zero, the blank inside a key and the letter case
  // of the extension all survive.
  const Case cases[] = {
      {{"048274", "20231101"}, std::nullopt, "Zusammenfassung_048274_20231101.txt"},
      {{"A1", "12345678"}, "TXT", "Zusammenfassung_A1_12345678.TXT"},
      {{"a b", "x"}, "Txt", "Zusammenfassung_a b_x.Txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary_file_name(c.key, c.extension), c.name) << c.name;
}

TEST(PendingFileName, ShortFixedAndRecognised) {
  // Rising digits pin the order: starting from the lowest four bits would give "fedcba9876543210".
  EXPECT_EQ(pending_file_name(0x0123456789abcdefULL),
            "Zusammenfassung.0123456789abcdef.tessaro-tmp");
  // The smallest and the largest token: leading zeros must not be dropped, or the lengths would
  // differ.
  EXPECT_EQ(pending_file_name(0).size(), pending_file_name(~0ULL).size());
  struct Case {
    std::string name;
    bool pending;
  };
  // Of the names refused, only the one with upper-case digits and the one with a lower-case first
  // letter have the full 44 characters; they reach the digit and prefix checks. The others already
  // fail on length, the one ending in ".txt.tessaro-tmp" by a single character.
  const Case cases[] = {
      {pending_file_name(42), true},
      {"Zusammenfassung.0123456789ABCDEF.tessaro-tmp", false},  // upper-case digits
      {"Zusammenfassung.0123456789abcde.tessaro-tmp", false},   // one digit short
      {"Zusammenfassung_Notizen.tessaro-tmp", false},
      {"Zusammenfassung_A1_12345678.txt.tessaro-tmp", false},
      {"zusammenfassung.0123456789abcdef.tessaro-tmp", false},
      {"Zusammenfassung.0123456789abcdef.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_pending_file_name(c.name), c.pending) << c.name;
}

}  // namespace
}  // namespace converter::formats::tessaro
