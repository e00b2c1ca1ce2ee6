// Tests of the worker-thread helpers: work on a thread of its own, workers stopped and joined.

#include "formats/tessaro/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace converter::formats::tessaro {
namespace {

// The work runs on another thread, keeps what it owns (a move-only capture) and hands back its
// result, or what it threw, through the future.
TEST(WorkerThreads, WorkRunsOnAThreadOfItsOwn) {
  const std::thread::id here = std::this_thread::get_id();
  auto result = run_on_thread_or_here([owned = std::make_unique<int>(41), here] {
    return std::this_thread::get_id() != here ? *owned + 1 : -1;
  });
  EXPECT_EQ(result.get(), 42);
  auto failed = run_on_thread_or_here([]() -> int { throw std::runtime_error("failed"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
}

// Workers that wait on the condition without a predicate, as the read-ahead's do, each see the
// request or the notice, and are joined.
TEST(WorkerThreads, StopAndJoinEndsWorkersWaitingForWork) {
  platform::Mutex mutex;
  platform::Condition wake;
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    auto worker = try_start_thread([&](std::stop_token stop) {
      std::unique_lock<platform::Mutex> lock(mutex);
      ++waiting;
      while (!stop.stop_requested()) wake.wait(lock);
      ++ended;
    });
    ASSERT_TRUE(worker);
    workers.push_back(std::move(*worker));
  }
  while (waiting.load() < 3) std::this_thread::yield();
  stop_and_join(workers, mutex, wake);
  EXPECT_EQ(ended.load(), 3);
  for (const std::jthread& worker : workers) EXPECT_FALSE(worker.joinable());
}

}  // namespace
}  // namespace converter::formats::tessaro
