// Tests of the descriptor budget: leases, threads, the descriptors open already.

#include "platform/descriptor_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory.h"

namespace converter::platform {
namespace {

TEST(DescriptorBudget, LeasesComeBackWhenTheyGo) {
  DescriptorBudget budget(3);
  std::optional<DescriptorBudget::Lease> first = budget.try_take();
  ASSERT_TRUE(first);
  {
    DescriptorBudget::Lease aside = budget.set_aside(5);
    EXPECT_EQ(aside.count(), 2u) << "as many as are free";
    EXPECT_EQ(budget.free(), 0u);
    EXPECT_FALSE(budget.try_take()) << "none free: the caller does without";
  }
  EXPECT_EQ(budget.free(), 2u);
  DescriptorBudget::Lease moved = std::move(*first);
  first.reset();
  EXPECT_EQ(budget.free(), 2u) << "a moved lease is given back once";
  moved.give_back();
  EXPECT_EQ(budget.free(), 3u);
  EXPECT_EQ(budget.total(), 3u);
}

// Taken and given back on several threads at once, the count never goes below nothing nor above
// what there was.
TEST(DescriptorBudget, SharedByThreads) {
  DescriptorBudget budget(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::optional<DescriptorBudget::Lease> a = budget.try_take();
        std::optional<DescriptorBudget::Lease> b = budget.try_take();
        EXPECT_LE(budget.free(), 8u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(budget.free(), 8u);
}

#ifndef _WIN32
// The process's budget counts what it holds open already: each descriptor opened makes it one
// smaller.
TEST(DescriptorBudget, TheProcessBudgetCountsOpenDescriptors) {
  const std::size_t before = DescriptorBudget::of_this_process(0);
  std::vector<Directory> held;
  for (int i = 0; i < 5; ++i) {
    auto directory = Directory::open("/");
    ASSERT_TRUE(directory);
    held.push_back(std::move(directory.value()));
  }
  EXPECT_EQ(DescriptorBudget::of_this_process(0), before - 5);
}

#ifdef __linux__
// The size of the process's table of descriptors, as the system shows it.
std::size_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("FDSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

// The table is made as large as asked (within the limit) at once, and nothing is left open.
TEST(DescriptorBudget, TheTableIsMadeLargeEnoughAtOnce) {
  const std::size_t wanted = std::min<std::size_t>(allow_open_files(5000), 5000);
  const std::size_t free_before = DescriptorBudget::of_this_process(0);
  reserve_descriptor_table(5000);
  EXPECT_GE(descriptor_table_size(), wanted);
  EXPECT_EQ(DescriptorBudget::of_this_process(0), free_before);
}
#endif
#endif

}  // namespace
}  // namespace converter::platform
