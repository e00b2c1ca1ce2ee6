#pragma once

// The descriptors the run may open for files of its own, counted once when the run starts and
// shared by everything that holds such files open for a while: the groups written out while the
// sources are read, the files written ahead, the batches and the summary writer. Whoever keeps a
// file open holds a lease for it; whoever cannot get one does without (a group stays in memory, a
// batch ends, nothing is written ahead) instead of running out and giving back what another holds.

#include <atomic>
#include <cstddef>
#include <optional>

#include "base/io_error.h"

namespace converter::platform {

class DescriptorBudget {
 public:
  // One descriptor of the budget, given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : m_budget(other.m_budget), m_count(other.m_count) {
      other.m_budget = nullptr;
      other.m_count = 0;
    }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { give_back(); }

    std::size_t count() const noexcept { return m_count; }
    void give_back() noexcept;

   private:
    friend class DescriptorBudget;
    Lease(DescriptorBudget* budget, std::size_t count) noexcept
        : m_budget(budget), m_count(count) {}
    DescriptorBudget* m_budget = nullptr;
    std::size_t m_count = 0;
  };

  // `free`: how many descriptors the run may take at most (see free_descriptors below).
  explicit DescriptorBudget(std::size_t free) noexcept : m_total(free), m_free(free) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The budget of this process: what its limit on open files, raised towards `wanted`, leaves
  // free once the descriptors it holds already (inherited ones among them) are counted.
  static std::size_t of_this_process(std::size_t wanted) noexcept;

  // One descriptor, when one is free; safe from any thread.
  std::optional<Lease> try_take() noexcept;
  // Up to `count` descriptors, as many as are free: set aside for a need that must always be met.
  Lease set_aside(std::size_t count) noexcept;

  std::size_t total() const noexcept { return m_total; }
  std::size_t free() const noexcept { return m_free.load(std::memory_order_relaxed); }

 private:
  const std::size_t m_total;
  std::atomic<std::size_t> m_free;
};

// ---- the process's limit on open files, which the budget is counted from ----
// Raises the process's limit on open files towards `wanted`, as far as a process may raise it
// itself (POSIX: the soft limit up to the hard one; many systems start processes with a soft limit
// of 1,024), and returns how many files, of all kinds together, it may then hold open. Never lowers
// it. On Windows, where handles are plentiful, a number that nothing the program does reaches.
std::size_t allow_open_files(std::size_t wanted) noexcept;

// How many more files the process may open now, of all kinds together: its limit on open files,
// raised towards `wanted` first (as allow_open_files does), less every descriptor open already,
// inherited ones included. On Windows, where handles are plentiful, allow_open_files' number.
std::size_t free_descriptors(std::size_t wanted) noexcept;

// Makes room in the process's table of descriptors for `wanted` of them (at most its limit, which
// allow_open_files raises first), so that the table does not grow during the run. Call it while
// the process has one thread: once it has more, the system waits for a grace period each time the
// table doubles (20 ms on a virtual machine here, three times in a run that opens a thousand
// pending files, the other threads waiting on the one that opens). Nothing to do on Windows.
void reserve_descriptor_table(std::size_t wanted) noexcept;

// Whether an open failed because the process or the system ran out of descriptors or handles, so
// that closing one of ours and trying again can help.
bool is_out_of_handles(const io::Error& error) noexcept;

}  // namespace converter::platform
