#include "base/text.h"

#include <gtest/gtest.h>

namespace converter {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII text, longer than eight bytes", true},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", true},  // äöü
      {"\xEF\xBB\xBF"
       "BOM",
       true},                      // byte-order mark
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\xE4", false},              // Latin-1 ä
      {"abcdefgh\xE4rger", false},  // after the fast path
      {"\xC0\xAF", false},          // overlong /
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // cut short at the end
      {"\xE2\x82", false},
      {"\xC3\x28", false},  // continuation missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"name.txt", "name.txt"},
      {"a\xE4.txt", "a\xEF\xBF\xBD.txt"},
      {"\xE2\x82.txt", "\xEF\xBF\xBD.txt"},  // a cut sequence is one replacement
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xA4", "\xC3\xA4"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E4', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, FoldCaseAsFileSystemsCompareNames) {
  struct Case {
    std::string_view text;
    std::string_view folded;
  };
  const Case cases[] = {
      {"Zusammenfassung_Ab1_12345678.TXT", "zusammenfassung_ab1_12345678.txt"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},  // ÄÖÜß
      {"\xC3\x97", "\xC3\x97"},                                                  // ×
      {"\xC4\x80\xC4\xB9\xC5\xB8\xC5\xB9", "\xC4\x81\xC4\xBA\xC3\xBF\xC5\xBA"},  // ĀĹŸŹ
      {"\xCE\xA3\xD0\x96\xD0\x81", "\xCF\x83\xD0\xB6\xD1\x91"},                  // ΣЖЁ
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid kept
  };
  for (const Case& c : cases) EXPECT_EQ(fold_case(c.text), c.folded) << c.text;
}

}  // namespace
}  // namespace converter
