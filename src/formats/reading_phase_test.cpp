// Tests of the reading phase's plain text work: the extension handed on.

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

}  // namespace
}  // namespace converter::formats
