// Tests of bytes.h: same_text and copy_entry at every length, the byte searches at every place.

#include "base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace converter {
namespace {

// Every length up to past the fixed-size loads, a difference at every place, and lengths that
// differ: the overlapping loads miss no byte and read none outside the texts.
TEST(Bytes, SameTextSeesEveryByteOfEveryLength) {
  for (std::size_t size = 0; size <= 20; ++size) {
    // Exactly as long as the texts, so that a read past them shows under the sanitizers.
    const std::string a(size, 'k');
    std::string b = a;
    EXPECT_TRUE(same_text(a, b)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      b[at] = 'x';
      EXPECT_FALSE(same_text(a, b)) << size << " " << at;
      b[at] = 'k';
    }
    EXPECT_FALSE(same_text(a, a + "k")) << size;
  }
}

// A copy of every length lands exactly: nothing before or after it is touched.
TEST(Bytes, CopyEntryCopiesExactlyItsBytes) {
  for (std::size_t size = 0; size <= 70; ++size) {
    std::string entry;
    for (std::size_t i = 0; i < size; ++i) entry += static_cast<char>('a' + i % 26);
    std::string out(size + 2, '#');
    copy_entry(out.data() + 1, entry);
    EXPECT_EQ(out, "#" + entry + "#") << size;
  }
}

// Every length around the 16-byte blocks, the byte at every place, several of them, and none: the
// text is exactly as long as it says, so a read past it shows under the sanitizers.
TEST(Bytes, SearchesFindEveryByteAndReadNoneBeyond) {
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string none(size, 'a');
    EXPECT_EQ(find_byte(none.data(), none.data() + size, ';'), nullptr) << size;
    std::uint32_t places[4];
    EXPECT_EQ(find_places(none, ';', places, 4), 0u) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = none;
      text[at] = ';';
      EXPECT_EQ(find_byte(text.data(), text.data() + size, ';'), text.data() + at) << size;
      ASSERT_EQ(find_places(text, ';', places, 4), 1u) << size << " " << at;
      EXPECT_EQ(places[0], at);
      // Every third byte from `at`: the first four of them, in order, or as many as there are.
      for (std::size_t i = at; i < size; i += 3) text[i] = ';';
      const std::size_t there = (size - at + 2) / 3;
      const std::size_t wanted = std::min<std::size_t>(there, 4);
      ASSERT_EQ(find_places(text, ';', places, 4), wanted) << size << " " << at;
      for (std::size_t i = 0; i < wanted; ++i) EXPECT_EQ(places[i], at + 3 * i) << size;
      EXPECT_EQ(find_places(text, ';', places, 0), 0u);
    }
  }
}

}  // namespace
}  // namespace converter
