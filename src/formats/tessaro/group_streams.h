#pragma once

// Groups whose entries are written into their pending files while the source files are still
// being read, so that the memory the entries take does not grow with the input. A pending file
// has no name (or one no run reads as a source or takes for a summary) until its group's turn in
// the writing phase, so every summary file stays whole or absent; what happens to a group's file
// meanwhile, a failed write say, counts at its turn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/io_error.h"
#include "formats/collector.h"
#include "formats/tessaro/file_names.h"
#include "platform/pending_file.h"

namespace converter::formats::tessaro {

// When groups are written out while reading.
struct StreamLimits {
  // Groups are written out once the stored entries take more memory than this.
  std::uint64_t stored_bytes = std::uint64_t{8} << 20;
  // A group is written out only once it stores this much: fewer, larger writes.
  std::uint64_t smallest_write = std::uint64_t{64} << 10;
  // Pending files open at most; groups beyond them stay in memory.
  std::size_t files = 1024;
};

class GroupStreams {
 public:
  // The pending file of a group written out: it holds the entries written out so far, in order,
  // each followed by CR LF. `error`: the first write that failed; the group fails with it at its
  // turn.
  struct Stream {
    std::optional<platform::PendingFile> file;
    std::optional<io::Error> error;
  };

  // The pending files go into `output`, which must outlive them (none without it: the groups
  // then stay in memory). `limits.files` is lowered to what the process's descriptor limit
  // leaves for them.
  explicit GroupStreams(const platform::Directory* output, StreamLimits limits = {});
  GroupStreams(const GroupStreams&) = delete;
  GroupStreams& operator=(const GroupStreams&) = delete;

  // Called on the filling thread after a source file's entries were added: when the stored entries
  // take more than the limit, writes out every group that stores at least the smallest write and
  // gives its memory back. Throws std::bad_alloc when memory runs out.
  void after_file(Collector& collector);

  // The stream of the group at `index` in the collector's order, if it was written out.
  Stream* find(std::size_t index) noexcept;
  // The pending file of the group at `index`, handed over for its turn.
  std::optional<platform::PendingFile> take_file(std::size_t index);

  std::size_t open_files() const noexcept { return m_open; }

 private:
  void write_out(std::size_t index, Collector::Group& group);

  const platform::Directory* m_output;
  StreamLimits m_limits;
  std::unordered_map<std::size_t, Stream> m_streams;
  std::size_t m_open = 0;         // streams holding a file
  bool m_no_more = false;         // a file could not be made: no more are tried
  std::uint64_t m_next_look = 0;  // the stored bytes at which groups are looked at again
  PendingNames m_names;
};

}  // namespace converter::formats::tessaro
