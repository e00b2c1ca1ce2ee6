// Tests of the read-ahead: the ring, the order of files, its limits, tasks after the files taken,
// a stop while the idle work runs.

#include "formats/tessaro/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "formats/collector.h"
#include "formats/source_registry.h"
#include "formats/tessaro/line_format.h"
#include "platform/directory.h"
#include "temp_dir.h"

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
  // In cache lines of 64 bytes, where every file begins.
  constexpr int k_line = 64;
  const Case cases[] = {
      {"front to back",
       {{40 * k_line, 0}, {30 * k_line, 40 * k_line}, {30 * k_line, 70 * k_line}, {1, -1}}},
      {"larger than the ring, even when empty", {{101 * k_line, -1}, {100 * k_line, 0}}},
      {"round again once the front is free",
       {{60 * k_line, 0}, {30 * k_line, 60 * k_line}, {20 * k_line, -1}, {0, 0}, {20 * k_line, 0}}},
      {"after going round, up to the oldest only",
       {{50 * k_line, 0},
        {40 * k_line, 50 * k_line},
        {0, 0},
        {30 * k_line, 0},
        {20 * k_line, 30 * k_line},
        {1, -1},
        {0, 0},
        {10 * k_line, 50 * k_line},
        {41 * k_line, -1}}},
      {"empty again starts at the front", {{70 * k_line, 0}, {0, 0}, {50 * k_line, 0}}},
      {"each file on a cache line of its own",
       {{1, 0}, {k_line + 1, k_line}, {k_line, 3 * k_line}, {k_line - 1, 4 * k_line}}},
      {"the last line's rest is not taken",
       {{99 * k_line + 1, 0}, {k_line - 1, -1}, {0, 0}, {k_line, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadRing ring(100 * k_line);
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

// Files handed over, with their names and texts, for the read-ahead to take.
class Files {
 public:
  // A file of each size, its bytes telling it apart.
  explicit Files(const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "f";
      name += std::to_string(i);
      name += ".txt";
      std::string text(sizes[i], static_cast<char>('a' + i % 26));
      m_dir.write(name, text);
      m_names.push_back(std::move(name));
      m_texts.push_back(std::move(text));
    }
    m_directory.emplace(std::move(platform::Directory::open(m_dir.path()).value()));
  }
  SourceJob job(std::size_t i) const {
    platform::FileStatus status;
    auto opened =
        m_directory->open_file(platform::Name(m_names[i].begin(), m_names[i].end()), &status);
    std::optional<platform::FileStatus> known;
    if (opened) known = status;
    return SourceJob{m_names[i], m_dir.path() / m_names[i], std::move(opened), known};
  }
  const std::string& name(std::size_t i) const { return m_names[i]; }
  const std::string& text(std::size_t i) const { return m_texts[i]; }
  std::size_t size() const { return m_names.size(); }

 private:
  converter::testing::TempDir m_dir;
  std::optional<platform::Directory> m_directory;
  std::vector<std::string> m_names;
  std::vector<std::string> m_texts;
};

// Files come back whole and in the order they were handed over, whoever prepared them: the worker,
// the main thread taking one itself (fewer files than wake the worker, one bigger than the ring),
// or the main thread alone (no worker, or after stop()).
TEST(ReadAhead, FilesComeBackInOrderWhoeverPreparedThem) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t taken_before_stop;  // then stop(); all of them: never
    bool workers = true;            // one and several; or none
  };
  const std::vector<std::size_t> forty(40, 100);
  const Case cases[] = {
      {"one file", {10}, 1},
      {"three files, fewer than wake the worker", {10, 20, 30}, 3},
      {"forty files, the worker woken", forty, 40},
      {"one larger than the ring, waiting for the others", {10, 5000, 10}, 3},
      {"empty files", {0, 0, 7}, 3},
      {"stopped after two", {10, 20, 30, 40, 50}, 2},
      {"stopped while handing over", {3000, 3000, 10}, 1},
      {"stopped before any", {10, 20, 30}, 0},
      {"no worker", {10, 20, 30, 5000}, 4, false},
  };
  for (const Case& c : cases) {
    for (std::size_t workers :
         c.workers ? std::vector<std::size_t>{1, 4} : std::vector<std::size_t>{0}) {
      SCOPED_TRACE(std::string(c.what) + ", workers: " + std::to_string(workers));
      Files files(c.sizes);
      ReadAhead ahead({}, 64, 4096, workers);
      std::size_t taken = 0;
      // As the reading phase does: the oldest taken while a file must wait.
      const auto take_oldest = [&] {
        if (taken == c.taken_before_stop) ahead.stop();
        ASSERT_FALSE(ahead.empty());
        EXPECT_EQ(ahead.oldest_name(), files.name(taken));
        ReadAhead::Oldest oldest = ahead.take_oldest();
        EXPECT_EQ(oldest.name(), files.name(taken));
        EXPECT_EQ(oldest.path().filename().string(), files.name(taken));
        EXPECT_FALSE(oldest.prepared().error);
        EXPECT_EQ(oldest.prepared().text, files.text(taken));
        ++taken;
      };
      for (std::size_t i = 0; i < files.size(); ++i) {
        while (ahead.full(c.sizes[i])) take_oldest();
        ahead.submit(files.job(i));
      }
      while (taken < files.size()) take_oldest();
      EXPECT_TRUE(ahead.empty());
    }
  }
}

// full(): never with nothing pending; at the depth; past the bytes; and for a file that fits the
// ring but not where the ring has room now (its room is the file's size and one byte).
TEST(ReadAhead, FullAtEachLimit) {
  struct Case {
    const char* what;
    std::vector<std::size_t> pending;  // sizes handed over, none taken
    std::uint64_t size;
    bool full;
  };
  // Depth 3, 100 cache lines of 64 bytes, so a ring of as much; each room begins on a line.
  constexpr std::size_t k_line = 64;
  const Case cases[] = {
      {"nothing pending, even larger than all", {}, 500 * k_line, false},
      {"below every limit", {10}, 10, false},
      {"at the depth", {1, 1, 1}, 0, true},
      {"one below the depth", {1, 1}, 0, false},
      {"fits the ring after what is pending", {40 * k_line - 1}, 60 * k_line - 1, false},
      {"fits the ring, not now", {40 * k_line - 1}, 60 * k_line, true},
      {"larger than the ring, alone: memory of its own", {}, 200 * k_line, false},
      {"larger than the ring, past the bytes", {10}, 150 * k_line, true},
      {"larger than the ring, at the bytes", {0}, 100 * k_line, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files files(c.pending);
    ReadAhead ahead({}, 3, 100 * k_line, 0);
    for (std::size_t i = 0; i < files.size(); ++i) ahead.submit(files.job(i));
    EXPECT_EQ(ahead.full(c.size), c.full);
  }
}

// A task posted after a file was taken and added sees that file's lines, and those of every file
// before it, copied into their group, whoever copied them (a worker, or the main thread without
// one); tasks run in the order posted, and stop() waits for them.
TEST(ReadAhead, ATaskSeesTheLinesOfEveryFileTakenBeforeIt) {
  converter::testing::TempDir dir;
  std::vector<std::string> names;
  std::vector<std::string> texts;
  for (int file = 0; file < 40; ++file) {
    std::string text;
    for (int i = 0; i < 50 + file * 13; ++i) {
      text += "048274;";
      text += std::to_string(file);
      text += '-';
      text += std::to_string(i);
      text += ";b;c;d;e;12345678;f;g;h;i;j;";
      text.append(static_cast<std::size_t>(1 + i % 70), 'q');
      text += "\n";
    }
    names.push_back(std::string("f") += std::to_string(file) += ".txt");
    texts.push_back(text);
    dir.write(names.back(), text);
  }
  auto directory = platform::Directory::open(dir.path());
  ASSERT_TRUE(directory);
  for (std::size_t workers : {0, 1, 4}) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    Collector collector{k_group_shape};
    SourceRegistry sources;
    ReadAhead ahead({}, 4, 64 << 10, workers);
    std::mutex mutex;
    std::vector<std::string> seen;  // by task, in the order posted; guarded by mutex
    std::vector<std::string> expected;
    std::string since;  // what the group stored since the last task took it
    std::size_t taken = 0;
    const auto take_oldest = [&] {
      {
        ReadAhead::Oldest oldest = ahead.take_oldest();
        auto error =
            SourceReader::add_prepared(collector, sources, oldest.prepared(), oldest.path());
        ASSERT_FALSE(error) << error->message();
      }
      since += texts[taken];
      ++taken;
      if (taken % 3 != 0) return;
      // Every third file the stored lines go to a task, as the groups written out while reading.
      for (char& c : since) {
        if (c == '\n') c = '\r';
      }
      std::string want;
      for (char c : since) {
        want += c;
        if (c == '\r') want += '\n';
      }
      expected.push_back(want);
      const std::size_t task = expected.size() - 1;
      since.clear();
      ahead.post([&, task, blocks = collector.groups()[0].entries.take_stored()] {
        std::string bytes;
        blocks.for_each_block([&](std::string_view block) { bytes.append(block); });
        std::lock_guard<std::mutex> lock(mutex);
        // Tasks begin in order but may end in any: each has its place.
        if (seen.size() <= task) seen.resize(task + 1);
        seen[task] = bytes;
      });
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
      platform::FileStatus status;
      auto opened = directory->open_file(platform::Name(names[i].begin(), names[i].end()), &status);
      ASSERT_TRUE(opened);
      while (ahead.full(status.size)) take_oldest();
      ahead.submit(SourceJob{names[i], dir.path() / names[i], std::move(opened), status});
    }
    while (!ahead.empty()) take_oldest();
    ahead.stop();
    EXPECT_EQ(seen, expected);
  }
}

// stop() while the first worker does its idle work: the worker looks at the request when it comes
// back, rather than going to sleep for ever (a hang ends the test binary here).
TEST(ReadAhead, StopWhileTheIdleWorkRunsEnds) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> entered{false};
    std::atomic<bool> stopping{false};
    ReadAhead ahead(
        [&] {
          entered = true;
          while (!stopping) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return false;
        },
        4, 4096, 1);
    while (!entered) std::this_thread::yield();
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!stopped) {
        std::fputs("ReadAhead::stop() did not return\n", stderr);
        std::abort();
      }
    });
    stopping = true;
    ahead.stop();
    stopped = true;
    watchdog.join();
  }
}

// A task that runs out of memory is noted, whoever ran it, and stop() still waits for the others.
TEST(ReadAhead, ATaskThatRunsOutOfMemoryIsNoted) {
  for (std::size_t workers : {0, 1, 4}) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    ReadAhead ahead({}, 4, 4096, workers);
    std::atomic<int> ran{0};
    ahead.post([&] { ++ran; });
    ahead.post([] { throw std::bad_alloc(); });
    ahead.post([&] { ++ran; });
    ahead.stop();
    EXPECT_TRUE(ahead.ran_out_of_memory());
    EXPECT_EQ(ran.load(), 2);
  }
}

}  // namespace
}  // namespace converter::formats::tessaro
