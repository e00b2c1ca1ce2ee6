// Tests of bytes.h: same_text and copy_entry at every length.

#include "base/bytes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace converter
