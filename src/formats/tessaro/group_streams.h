#pragma once

// Groups whose entries are written into their pending files while the source files are still
// being read, so that the memory the entries take does not grow with the input. A pending file
// has no name (or one no run reads as a source or takes for a summary) until its group's turn in
// the writing phase, so every summary file stays whole or absent; what happens to a group's file
// meanwhile, a failed write say, counts at its turn.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "formats/collector.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/summary_file.h"
#include "platform/descriptor_budget.h"

namespace converter::formats::tessaro {

// When groups are written out while reading.
struct StreamLimits {
  // Groups are written out once the stored entries take more memory than this.
  std::uint64_t stored_bytes = std::uint64_t{8} << 20;
  // A group is written out only once it stores this much: fewer, larger writes.
  std::uint64_t smallest_write = std::uint64_t{32} << 10;
  // Pending files open at most; groups beyond them stay in memory, and grow with the input (with
  // 1,024, a fifth of a corpus of 1,200 groups did: a third of the corpus in memory). At most a
  // quarter of the run's descriptors in any case, so that the writing phase's batches keep most
  // of them.
  std::size_t files = 4096;
};

class GroupStreams {
 public:
  // The pending files go into `output`, which must outlive them (none without it: the groups
  // then stay in memory). Each holds a lease of `budget`; a group for which none is free stays in
  // memory.
  GroupStreams(const platform::Directory* output, platform::DescriptorBudget& budget,
               StreamLimits limits = {});
  GroupStreams(const GroupStreams&) = delete;
  GroupStreams& operator=(const GroupStreams&) = delete;

  // How the writes are run: each task handed to it runs once the entries added so far are in
  // place, on any thread, tasks for one file one after another (see ReadAhead::post).
  using Post = std::function<void(std::function<void()>)>;

  // Called on the filling thread after a source file's entries were added: when the stored entries
  // take more than the limit, writes out every group that stores at least the smallest write and
  // gives its memory back. The writes are posted where `post` is given (a group whose write is
  // under way is left for the next time), else made here. Throws std::bad_alloc when memory runs
  // out.
  void after_file(Collector& collector, const Post& post = {});

  // Whether the group at `index` in the collector's order was written out. Once every write
  // posted has run, as the two below.
  bool written_out(std::size_t index) const noexcept { return m_files.contains(index); }

  // The summary file of the group at `index`, handed over for its turn: written out (or failed)
  // where the group was written out, with no file otherwise.
  SummaryFile take(std::size_t index);

  // The names of the pending files made here, for as long as this lives.
  const PendingNames& pending_names() const noexcept { return m_names; }

 private:
  struct Stream {
    SummaryFile file;  // the posted write's while `busy`
    std::atomic<bool> busy{false};
  };
  // The memory a posted write gives back when done.
  std::uint64_t write_out(std::size_t index, Collector& collector, Collector::Group& group,
                          const Post& post);

  const platform::Directory* m_output;
  platform::DescriptorBudget& m_budget;
  StreamLimits m_limits;
  std::unordered_map<std::size_t, Stream> m_files;  // nodes stay where they are
  std::atomic<std::uint64_t> m_in_flight{0};        // memory the posted writes hold
  bool m_no_more = false;                           // a file could not be made: no more are tried
  std::uint64_t m_next_look = 0;  // the stored bytes at which groups are looked at again
  PendingNames m_names{true};
};

}  // namespace converter::formats::tessaro
