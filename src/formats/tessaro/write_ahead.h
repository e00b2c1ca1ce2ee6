#pragma once

// The content of the summary files to come, written into pending files on a second thread while
// the main thread examines each name and puts each file in its place, in group order. Only the
// bytes are written ahead: what a name holds is looked at, and every name is changed, at its
// group's turn, on the main thread, so nothing that a run shows or leaves depends on the thread.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "formats/collector.h"
#include "formats/tessaro/summary_file.h"
#include "platform/descriptor_budget.h"
#include "platform/pending_file.h"
#include "platform/sync.h"

namespace converter::formats::tessaro {

// The group written ahead next: the first after the current `turn` and after the groups claimed
// already (from `next_claim` on) that stores at least WriteAhead::k_smallest_ahead and was not
// written out while reading; none when there is none. Whichever thread claims it writes it.
std::optional<std::size_t> next_written_ahead(const std::deque<Collector::Group>& groups,
                                              std::size_t turn, std::size_t next_claim) noexcept;

class WriteAhead {
 public:
  // Groups smaller than this are written at their turn: handing them over would cost more than
  // writing them.
  static constexpr std::uint64_t k_smallest_ahead = std::uint64_t{64} << 10;

  // The files go into `output`; `names` must be safe to call from any thread. Each file written
  // ahead holds a lease of `budget`; while none is free, nothing is written ahead. Starts the
  // second thread; without one, nothing is written ahead.
  WriteAhead(const std::deque<Collector::Group>& groups, const platform::Directory& output,
             platform::PendingFile::NameSource names, platform::DescriptorBudget& budget);
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;
  // Stops the thread; files written ahead and not taken are removed.
  ~WriteAhead();

  // The group whose file is written now; turns only go forward. Files of earlier groups that were
  // not taken are removed.
  void begin_turn(std::size_t index);

  // The current group's summary file, complete, when it was written ahead (waiting for it if the
  // other thread is at it, and meanwhile writing a later group here). Nothing when it was not, or
  // when that failed: the caller then writes it itself, so that any failure is its own.
  std::optional<SummaryFile> take();

 private:
  // Each thread holds at most one file written ahead and not yet taken.
  enum class Writer { worker, main };
  struct Slot {
    Writer writer;
    bool ready = false;
    std::optional<SummaryFile> file;  // empty when writing it failed
  };
  void work(std::stop_token stop);
  // Claims the next large group after the current turn for `writer`, if any; m_mutex held.
  std::optional<std::size_t> claim_locked(Writer writer);
  std::optional<SummaryFile> prepare(std::size_t index) const;
  // Stores a prepared file; m_mutex not held.
  void store(std::size_t index, std::optional<SummaryFile> file);
  // A file written ahead is gone from its writer's hands; m_mutex held.
  void released_locked(Writer writer);

  const std::deque<Collector::Group>& m_groups;
  const platform::Directory& m_output;
  const platform::PendingFile::NameSource m_names;
  platform::DescriptorBudget& m_budget;
  platform::Mutex m_mutex;
  platform::Condition m_worker_wake;    // the worker holds no file any more, or must stop
  platform::Condition m_main_wake;      // a file is ready
  std::size_t m_turn = 0;               // guarded by m_mutex
  std::size_t m_next_claim = 1;         // guarded by m_mutex; no group before it is claimed
  std::map<std::size_t, Slot> m_slots;  // guarded by m_mutex; claimed, not taken or dropped
  bool m_worker_holds = false;          // guarded by m_mutex
  bool m_main_holds = false;            // guarded by m_mutex
  bool m_main_waits = false;            // guarded by m_mutex
  // Last, so that it is stopped and joined before anything it uses goes.
  std::optional<std::jthread> m_worker;
};

}  // namespace converter::formats::tessaro
