// Tests of the mutex and the condition variable: exclusion, and wake-ups that are never lost.

#include "platform/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace converter::platform {
namespace {

TEST(Sync, OneThreadAtATimeHoldsTheMutex) {
  Mutex mutex;
  long counter = 0;  // guarded by mutex
  bool inside = false;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<Mutex> lock(mutex);
        if (inside) overlapped = true;
        inside = true;
        ++counter;
        inside = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_FALSE(overlapped);
  ASSERT_TRUE(mutex.try_lock());
  bool other_got_it = true;
  std::thread([&] { other_got_it = mutex.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  mutex.unlock();
}

// Two threads hand a turn back and forth, each waiting for its own; a lost wake-up hangs.
TEST(Sync, AWaiterWakesForEveryChangeItWaitsFor) {
  Mutex mutex;
  Condition changed;
  int turn = 0;  // guarded by mutex: even for the main thread, odd for the other
  constexpr int k_turns = 2000;
  std::thread other([&] {
    std::unique_lock<Mutex> lock(mutex);
    while (turn < k_turns) {
      changed.wait(lock, [&] { return turn % 2 == 1 || turn >= k_turns; });
      if (turn >= k_turns) break;
      ++turn;
      changed.notify_one();
    }
  });
  {
    std::unique_lock<Mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn % 2 == 0; });
      if (turn >= k_turns) break;
      ++turn;
      changed.notify_all();
    }
  }
  other.join();
  EXPECT_EQ(turn, k_turns);
}

}  // namespace
}  // namespace converter::platform
