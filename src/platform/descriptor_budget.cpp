// What both systems share of the descriptor budget: its leases and shares (descriptor_budget.h).

#include "platform/descriptor_budget.h"

namespace converter::platform {

// A budget is one atomic count of free descriptors, and a Lease holds a part of it until give_back
// adds that part again. Moving a lease empties the source, so no share is returned twice. Relaxed
// ordering is enough because the counter guards no other data.
DescriptorBudget::Lease& DescriptorBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    m_budget = other.m_budget;
    m_count = other.m_count;
    other.m_budget = nullptr;
    other.m_count = 0;
  }
  return *this;
}

void DescriptorBudget::Lease::give_back() noexcept {
  if (m_budget != nullptr && m_count > 0) {
    m_budget->m_free.fetch_add(m_count, std::memory_order_relaxed);
  }
  m_budget = nullptr;
  m_count = 0;
}

std::size_t DescriptorBudget::of_this_process(std::size_t wanted) noexcept {
  return free_descriptors(wanted);
}

std::optional<DescriptorBudget::Lease> DescriptorBudget::try_take() noexcept {
  std::size_t free = m_free.load(std::memory_order_relaxed);
  while (free > 0) {
    // A failed exchange reloads free, so the loop tests the current count before trying again.
    if (m_free.compare_exchange_weak(free, free - 1, std::memory_order_relaxed)) {
      return Lease(this, 1);
    }
  }
  return std::nullopt;
}

DescriptorBudget::Lease DescriptorBudget::set_aside(std::size_t count) noexcept {
  std::size_t free = m_free.load(std::memory_order_relaxed);
  for (;;) {
    // Takes what there is instead of failing: with 3 free and a count of 5, the lease holds 3.
    const std::size_t taken = free < count ? free : count;
    if (m_free.compare_exchange_weak(free, free - taken, std::memory_order_relaxed)) {
      return Lease(this, taken);
    }
  }
}

}  // namespace converter::platform
