#include "formats/reading_phase.h"

#include <gtest/gtest.h>

namespace converter::formats {
namespace {

TEST(ExtensionOf, Table) {
  struct Case {
    std::string_view name;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"a.txt", "txt"},       {"a.b.txt", "txt"}, {".txt", std::nullopt}, {"..", std::nullopt},
      {"name", std::nullopt}, {"a.", ""},         {".a.txt", "txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
}

TEST(IsSourceName, SuffixAndPrefixAreExact) {
  struct Case {
    std::string_view name;
    bool source;
  };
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

}  // namespace
}  // namespace converter::formats
