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

}  // namespace
}  // namespace converter
