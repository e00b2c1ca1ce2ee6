// Tests of the line format: line ends, the field rule, the key, the quick test against an oracle,
// the one-pass cut of lines and keys against the two passes.

#include "formats/tessaro/line_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#if __has_include(<regex.h>)
#include <regex.h>
#define TESSARO_POSIX_REGEX 1
#else
#include <regex>
#endif

namespace converter::formats::tessaro {
namespace {

bool is_data_line(std::string_view line) {
  return parse_data_line(line).has_value();
}

using Lines = std::vector<std::string_view>;

TEST(SplitLines, LineEnds) {
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r", {"a\r"}},      // a CR at the very end belongs to the line
      {"a\rb\n", {"a\rb"}},  // a lone CR inside belongs to the line
      {"a\r\r\n", {"a\r"}},  // only one CR before LF is removed
      {"\r\n\r\n", {"", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
}

// Line ends are found sixteen bytes at a time: a line feed at every place in and across those
// steps, and none at all, gives the lines that one byte at a time gives.
TEST(SplitLines, LineFeedsAtEveryPlace) {
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string text(length, 'x');
      if (at < length) text[at] = '\n';
      if (at + 17 < length) text[at + 17] = '\n';
      std::vector<std::string> expected;
      std::string line;
      for (char c : text) {
        if (c == '\n') {
          expected.push_back(line);
          line.clear();
        } else {
          line += c;
        }
      }
      if (!line.empty()) expected.push_back(line);
      const Lines got = split_lines(text);
      ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << length << " " << at;
    }
  }
}

TEST(DataLine, FieldRule) {
  struct Case {
    std::string_view line;
    bool data_line;
  };
  const Case cases[] = {
      {"048274;a;b;c;d;e;12345678;f;g;h;i;j;k", true},              // 13 fields
      {"048274;;;;;;12345678;;;;;;", true},                         // empty fields
      {"048274;a;b;c;d;e;12345678;f;g;h;i;j;k;l;m", true},          // more fields
      {"048274;a;b;c;d;e;12345678;f;g;h;i;j", false},               // 12 fields
      {"048274;a;b;c;d;e;1234567;f;g;h;i;j;k", false},              // 7 digits
      {"048274;a;b;c;d;e;123456789;f;g;h;i;j;k", false},            // 9 digits
      {"04827x;a;b;c;d;e;12345678;f;g;h;i;j;k", false},             // field 1 not ending in digit
      {"x1;a;b;c;d;e;12345678;f;g;h;i;j;k", true},                  // only its end must be a digit
      {";a;b;c;d;e;12345678;f;g;h;i;j;k", false},                   // empty field 1
      {"x;9;b;c;d;e;f;12345678;g;h;i;j;k;l", true},                 // fields 2 and 8 fit
      {"x;9;b;c;d;e;f;12345678;g;h;i;j;k", false},                  // ... but one field short
      {"048274;a;b;c;d;e;1234\r5678;f;g;h;i;j;k", false},           // CR inside the period
      {"048274;a\rb;c;d;e;f;12345678;g;h;i;j;k;l", true},           // lone CR inside a field
      {"048274;a;b;c;d;e;12345678;f;g;h;i;j;k\r", true},            // CR at the end
      {"04827\xD9\xA4;a;b;c;d;e;12345678;f;g;h;i;j;k", false},      // Arabic-Indic digit
      {"048274;a;b;c;d;e;1234567\xEF\xBC\x98;f;g;h;i;j;k", false},  // fullwidth digit
      {"", false},
      {"   ", false},
      {"123;048274;11/2023", false},
      {"1;1;1;1;1;1;12345678;1;1;1;1;1;1", true},
      {"12345678;a;b;c;d;e;12345678;f;g;h;i;j", false},  // period as field 1 needs j+6
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_data_line(c.line), c.data_line) << testing::PrintToString(std::string(c.line));
  }
}

// The period is eight ASCII digits, told apart a word at a time: every byte value at every
// place of it, on the quick test's line and on one only the field rule takes (fields 2 and 8).
TEST(DataLine, APeriodIsEightDigitsWhateverByteStandsInIt) {
  for (int place = 0; place < 8; ++place) {
    for (int value = 0; value < 256; ++value) {
      std::string period = "20240131";
      period[static_cast<std::size_t>(place)] = static_cast<char>(value);
      const bool digit = value >= '0' && value <= '9';
      const std::string quick = "048274;a;b;c;d;e;" + period + ";f;g;h;i;j;k";
      const std::string by_fields = "x;9;b;c;d;e;f;" + period + ";g;h;i;j;k;l";
      // A semicolon or line feed in the period changes the fields: not this test's subject.
      if (value == ';' || value == '\n') continue;
      EXPECT_EQ(is_data_line(quick), digit) << place << " " << value;
      EXPECT_EQ(is_data_line(by_fields), digit) << place << " " << value;
    }
  }
}

TEST(DataLine, KeyIsFieldsOneAndSevenWhicheverPairFits) {
  auto well_formed = parse_data_line("048274;a;b;c;d;e;12345678;f;g;h;i;j;k");
  ASSERT_TRUE(well_formed);
  EXPECT_EQ((*well_formed)[0], "048274");
  EXPECT_EQ((*well_formed)[1], "12345678");

  auto shifted = parse_data_line("x;9;b;c;d;e;f;12345678;g;h;i;j;k;l");
  ASSERT_TRUE(shifted);
  EXPECT_EQ((*shifted)[0], "x");
  EXPECT_EQ((*shifted)[1], "f");

  auto bom = parse_data_line(
      "\xEF\xBB\xBF"
      "048274;a;b;c;d;e;12345678;f;g;h;i;j;k");
  ASSERT_TRUE(bom);
  EXPECT_EQ((*bom)[0],
            "\xEF\xBB\xBF"
            "048274");
}

constexpr const char* k_pattern = "[0-9]+;(.*;){5}[0-9]{8};(.*;){5}.*";

// The reference: a regular-expression search for the pattern anywhere in the line. The C library's
// engine where there is one; std::regex backtracks and takes minutes on these lines.
class Pattern {
 public:
#ifdef TESSARO_POSIX_REGEX
  Pattern() {
    EXPECT_EQ(regcomp(&m_regex, k_pattern, REG_EXTENDED | REG_NOSUB), 0);
  }
  ~Pattern() {
    regfree(&m_regex);
  }
  bool found_in(const std::string& line) const {
    return regexec(&m_regex, line.c_str(), 0, nullptr, 0) == 0;
  }
  static constexpr int k_lines = 30000;

 private:
  regex_t m_regex;
#else
  bool found_in(const std::string& line) const {
    return std::regex_search(line, m_regex);
  }
  static constexpr int k_lines = 300;

 private:
  std::regex m_regex{k_pattern};
#endif
};

// The field rule must accept exactly the lines in which the documented pattern finds a match.
TEST(DataLine, EqualsThePatternOnGeneratedLines) {
  const Pattern pattern;
  const std::string_view pieces[] = {"",   "1",  "a",  "12345678", "1234567",   "123456789",
                                     "a1", "1a", "0;", ";",        "x12345678", " "};
  std::mt19937 random(20261216);
  int accepted = 0;
  for (int n = 0; n < Pattern::k_lines; ++n) {
    std::string line;
    int fields = static_cast<int>(random() % 19);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) line += ';';
      line += pieces[random() % std::size(pieces)];
    }
    bool expected = pattern.found_in(line);
    accepted += expected ? 1 : 0;
    auto key = parse_data_line(line);
    ASSERT_EQ(key.has_value(), expected) << line;
    if (key) {
      LineKey quick = key_of_data_line(line);
      ASSERT_EQ(quick[0], (*key)[0]) << line;
      ASSERT_EQ(quick[1], (*key)[1]) << line;
    }
  }
  // The generated lines must exercise both answers.
  EXPECT_GT(accepted, Pattern::k_lines / 30);
  EXPECT_LT(accepted, Pattern::k_lines - Pattern::k_lines / 30);
}

// The quick test of the common line and the field-by-field rule agree on every answer and key,
// wherever the line lies in memory: at every offset from an aligned start, and ending where the
// memory ends (a line end read sixteen bytes at a time must not reach past it).
TEST(DataLine, QuickTestAgreesWithTheFieldRule) {
  const std::string_view pieces[] = {
      "",   "1", "a",         "12345678", "1234567", "123456789", "a1",        "1a",
      "0;", ";", "x12345678", " ",        "\r",      "\xC3\xA4",  "12345678;", "000001"};
  std::vector<std::string> lines = {"048274;a;b;c;d;e;12345678;f;g;h;i;j;k",
                                    "048274;;;;;;12345678;;;;;;",
                                    "x;9;b;c;d;e;f;12345678;g;h;i;j;k;l",
                                    "12345678;a;b;c;d;e;12345678;f;g;h;i;j",
                                    std::string(40, ';'),
                                    ""};
  std::mt19937 random(1216);
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    const bool shaped = n % 2 == 0;  // mostly of the common shape, with a piece changed
    int fields = shaped ? 13 + static_cast<int>(random() % 4) : static_cast<int>(random() % 19);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) line += ';';
      if (shaped && random() % 8 != 0) {
        line += f == 0 ? "04827" + std::to_string(random() % 10) : f == 6 ? "20240101" : "ab";
      } else {
        line += pieces[random() % std::size(pieces)];
      }
    }
    lines.push_back(line);
  }
  int accepted = 0;
  for (const std::string& line : lines) {
    for (std::size_t offset = 0; offset < 32; ++offset) {
      // The line at `offset` in memory of its own, with nothing after it.
      std::unique_ptr<char[]> memory(new char[offset + line.size()]);
      std::memcpy(memory.get() + offset, line.data(), line.size());
      std::string_view placed(memory.get() + offset, line.size());
      auto quick = parse_data_line(placed);
      auto exact = parse_data_line_by_fields(placed);
      ASSERT_EQ(quick.has_value(), exact.has_value()) << line << " at " << offset;
      if (!quick) continue;
      accepted += offset == 0 ? 1 : 0;
      ASSERT_EQ((*quick)[0].data(), (*exact)[0].data()) << line;
      ASSERT_EQ((*quick)[0].size(), (*exact)[0].size()) << line;
      ASSERT_EQ((*quick)[1].data(), (*exact)[1].data()) << line;
      ASSERT_EQ((*quick)[1].size(), (*exact)[1].size()) << line;
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, static_cast<int>(lines.size()) - 1000);
}

// Lines and their keys found in one pass, sixty-four bytes at a time, are the lines for_each_line
// gives with parse_data_line's answer for each: for texts of many lines of every length (so that
// line feeds, CRs and the twelfth semicolon fall at every place in and across those blocks), at
// every offset from an aligned start, ending where the memory ends.
TEST(DataLine, OnePassAgreesWithTheLinesAndTheirTest) {
  const std::string_view pieces[] = {
      "",    "1",  "a",    "12345678", "1234567",
      "ab;", "\r", "x\ry", "\xC3\xA4", "0000000000000000000000000000000000000007"};
  const std::string_view ends[] = {"\n", "\r\n", "\n", "\r\r\n", "\r"};
  std::mt19937 random(20270102);
  std::vector<std::string> texts = {"",
                                    "\n",
                                    "\r\n",
                                    "\n\n",
                                    std::string(64, ';'),
                                    std::string(63, ';') + "\n" + std::string(65, ';')};
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 12);
    for (int l = 0; l < lines; ++l) {
      const bool shaped = random() % 3 != 0;
      const int fields =
          shaped ? 13 + static_cast<int>(random() % 6) : static_cast<int>(random() % 30);
      for (int f = 0; f < fields; ++f) {
        if (f > 0) text += ';';
        if (shaped && random() % 6 != 0) {
          text += f == 0   ? "04827" + std::to_string(random() % 10)
                  : f == 6 ? "20240101"
                           : std::string(random() % 9, 'b');
        } else {
          text += pieces[random() % std::size(pieces)];
        }
      }
      if (l + 1 < lines || random() % 2 == 0) text += ends[random() % std::size(ends)];
    }
    texts.push_back(text);
  }
  using Found = std::vector<std::pair<std::string_view, std::optional<LineKey>>>;
  for (const std::string& text : texts) {
    for (std::size_t offset = 0; offset < 64; offset += 7) {
      std::unique_ptr<char[]> memory(new char[offset + text.size()]);
      std::memcpy(memory.get() + offset, text.data(), text.size());
      const std::string_view placed(memory.get() + offset, text.size());
      Found two_passes;
      for_each_line(placed, [&](std::string_view line) {
        two_passes.emplace_back(line, parse_data_line(line));
        return true;
      });
      Found one_pass;
      for_each_line_and_key(placed, [&](std::string_view line, const std::optional<LineKey>& key) {
        one_pass.emplace_back(line, key);
        return true;
      });
      ASSERT_EQ(one_pass.size(), two_passes.size()) << testing::PrintToString(text);
      for (std::size_t i = 0; i < one_pass.size(); ++i) {
        const auto& [line, key] = one_pass[i];
        ASSERT_EQ(line.data(), two_passes[i].first.data()) << testing::PrintToString(text);
        ASSERT_EQ(line.size(), two_passes[i].first.size()) << testing::PrintToString(text);
        ASSERT_EQ(key.has_value(), two_passes[i].second.has_value())
            << testing::PrintToString(std::string(line));
        if (!key) continue;
        for (std::size_t field = 0; field < k_key_size; ++field) {
          ASSERT_EQ((*key)[field].data(), (*two_passes[i].second)[field].data());
          ASSERT_EQ((*key)[field].size(), (*two_passes[i].second)[field].size());
        }
      }
      // Stopped at a line, it reads no further.
      if (one_pass.size() > 1) {
        std::size_t seen = 0;
        EXPECT_FALSE(for_each_line_and_key(
            placed, [&](std::string_view, const std::optional<LineKey>&) { return ++seen < 2; }));
        EXPECT_EQ(seen, 2u);
      }
    }
  }
}

}  // namespace
}  // namespace converter::formats::tessaro
