#include "formats/tessaro/read_ahead.h"

#include <gtest/gtest.h>

#include <string>

namespace converter::formats::tessaro {
namespace {

// Each step takes room (a size) or gives the oldest back (0); `at` is where the room begins in the
// ring, or -1 when it does not fit now.
struct Step {
  std::size_t take;
  long at;
};

TEST(ReadRing, TakesFrontToBackAndGoesRound) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"front to back", {{40, 0}, {30, 40}, {30, 70}, {1, -1}}},
      {"larger than the ring, even when empty", {{101, -1}, {100, 0}}},
      {"round again once the front is free", {{60, 0}, {30, 60}, {20, -1}, {0, 0}, {20, 0}}},
      {"after going round, up to the oldest only",
       {{50, 0}, {40, 50}, {0, 0}, {30, 0}, {20, 30}, {1, -1}, {0, 0}, {10, 50}, {41, -1}}},
      {"empty again starts at the front", {{70, 0}, {0, 0}, {50, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadRing ring(100);
    const char* base = nullptr;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.take == 0) {
        ring.give_back_oldest();
        continue;
      }
      EXPECT_EQ(ring.fits(step.take), step.at >= 0);
      std::span<char> room = ring.take(step.take);
      if (step.at < 0) {
        EXPECT_TRUE(room.empty());
        continue;
      }
      ASSERT_EQ(room.size(), step.take);
      if (base == nullptr) base = room.data() - step.at;
      EXPECT_EQ(room.data() - base, step.at);
      room[0] = 'x';  // the memory is there to be written
      room[room.size() - 1] = 'y';
    }
  }
}

}  // namespace
}  // namespace converter::formats::tessaro
