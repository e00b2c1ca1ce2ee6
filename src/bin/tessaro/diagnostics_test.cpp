// Tests of the logging outputs' diagnostics: each cause once, then its count.

#include "bin/tessaro/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace converter {
namespace {

std::string g_written;

void record(std::string_view line) noexcept {
  g_written.append(line);
}

// A cause that comes with every record is said once at once, and once more at the end with how
// often it came again; another cause in between is said on its own.
TEST(Diagnostics, EachCauseOnceThenItsCountAtTheEnd) {
  g_written.clear();
  Diagnostics diagnostics(&record);
  EXPECT_FALSE(diagnostics.any());
  for (int i = 0; i < 6010; ++i) diagnostics.say("tessaro: cannot open log file: denied");
  diagnostics.say("tessaro: cannot write to standard output: broken pipe");
  diagnostics.say("tessaro: cannot write to standard output: broken pipe");
  diagnostics.say("tessaro: cannot write to log file: disk full");
  EXPECT_EQ(g_written,
            "tessaro: cannot open log file: denied\n"
            "tessaro: cannot write to standard output: broken pipe\n"
            "tessaro: cannot write to log file: disk full\n");
  g_written.clear();
  diagnostics.say_repeats();
  EXPECT_EQ(g_written,
            "tessaro: cannot open log file: denied (repeated 6,009 times)\n"
            "tessaro: cannot write to standard output: broken pipe (repeated 1 time)\n");
  EXPECT_TRUE(diagnostics.any());
}

// Past the causes it keeps count of, each new one is said every time: nothing is lost, and
// memory stays bounded.
TEST(Diagnostics, ManyDistinctCausesAreAllSaid) {
  g_written.clear();
  Diagnostics diagnostics(&record);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) diagnostics.say("cause " + std::to_string(i));
  }
  std::size_t lines = 0;
  for (char c : g_written) lines += c == '\n';
  EXPECT_EQ(lines, 16u + 2 * 24u);
}

}  // namespace
}  // namespace converter
