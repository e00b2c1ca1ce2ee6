// Tests of the text work: UTF-8 check and decoding, letter case, digit groups.

#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/utf8_check.h"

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
    EXPECT_EQ(utf8_check::valid_by_bytes(c.bytes), c.valid)
        << testing::PrintToString(std::string(c.bytes));
  }
}

// Each vector form of the check against the byte-by-byte one.
struct Form {
  const char* name;
  bool (*valid)(std::string_view) noexcept;
};

const std::vector<Form>& vector_forms() {
  static const std::vector<Form> forms = [] {
    std::vector<Form> known = {{"SSE2", utf8_check::valid_sse2}};
    if (utf8_check::have_avx2()) known.push_back({"AVX2", utf8_check::valid_avx2});
    return known;
  }();
  return forms;
}

void expect_forms_agree(std::string_view bytes) {
  const bool expected = utf8_check::valid_by_bytes(bytes);
  for (const Form& form : vector_forms()) {
    ASSERT_EQ(form.valid(bytes), expected)
        << form.name << ": " << testing::PrintToString(std::string(bytes));
  }
}

TEST(Utf8, VectorFormsAgreeOnEverySequenceOfTelltaleBytesAtEveryVectorEdge) {
  // The bytes where the rules change, in every sequence of up to four, placed so that they
  // straddle the edge of a 16- and a 32-byte vector, and so that they end the text (cut short).
  const unsigned char telltale[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                    0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::size_t n = sizeof telltale;
  const std::string umlauts = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F";  // so the text is not ASCII
  std::vector<std::string> befores;
  for (std::size_t at : {14, 30, 62})
    befores.push_back((umlauts + std::string(at, 'x')).substr(0, at));
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= n;
    for (std::size_t combination = 0; combination < combinations; ++combination) {
      std::string sequence;
      for (std::size_t rest = combination, i = 0; i < length; ++i, rest /= n) {
        sequence += static_cast<char>(telltale[rest % n]);
      }
      // Four bytes matter after a four-byte lead; the shorter sequences cover every other start.
      if (length == 4 && static_cast<unsigned char>(sequence[0]) < 0xF0) continue;
      for (const std::string& before : befores) {
        std::string text = before + sequence;
        expect_forms_agree(text);
        expect_forms_agree(text + "tail");
      }
    }
  }
}

TEST(Utf8, VectorFormsAgreeAtEveryOffsetOnRandomAndCorruptedText) {
  // Text of valid sequences of every length, some of it then corrupted one byte at a time: each
  // prefix and each suffix of it is checked, which puts every byte at every place in a vector and
  // cuts sequences short at the end.
  std::mt19937_64 random(0x75f8);
  const std::vector<std::string> pieces = {"a",
                                           "Stra\xC3\x9F"
                                           "e",
                                           "\xC3\xA4",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xED\x9F\xBF",
                                           "\xEE\x80\x80",
                                           "0123456789abcdefghijklmnopqrstuvwxyz;",
                                           "\r\n"};
  for (int text_number = 0; text_number < 60; ++text_number) {
    std::string text;
    while (text.size() < 160) text += pieces[random() % pieces.size()];
    if (text_number % 3 != 0) {
      text[random() % text.size()] = static_cast<char>(random() & 0xFF);
    }
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      expect_forms_agree(text.substr(0, cut));
      expect_forms_agree(text.substr(cut));
    }
  }
  // Long runs of ASCII around a single wrong byte, so that the ASCII fast path is left and found
  // again across many vectors.
  for (std::size_t at = 0; at < 200; ++at) {
    std::string text(200, 'x');
    text[at] = static_cast<char>(0xC3);
    expect_forms_agree(text);
    text[(at + 1) % text.size()] = static_cast<char>(0xA4);
    expect_forms_agree(text);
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

TEST(Text, GroupDigitsInThreesFromTheRight) {
  struct Case {
    std::uint64_t number;
    char separator;
    const char* text;
  };
  const Case cases[] = {
      {0, '.', "0"},
      {999, '.', "999"},
      {1000, '.', "1.000"},
      {49626, '.', "49.626"},
      {100000, '.', "100.000"},
      {6009, ',', "6,009"},
      {1234567, ',', "1,234,567"},
      {18446744073709551615u, ',', "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) EXPECT_EQ(group_digits(c.number, c.separator), c.text);
}

}  // namespace
}  // namespace converter
