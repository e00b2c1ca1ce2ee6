#pragma once

// The reading phase: every source file below the working directory into the collector. It knows
// no format: a format's reader takes the files through a SourceQueue.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "formats/collector.h"
#include "formats/progress.h"
#include "formats/read_error.h"
#include "formats/source_registry.h"
#include "platform/file.h"

namespace converter::formats {

// A file the walk opened for an accepted name, on its way to the format's reader.
struct SourceJob {
  std::string name;  // the file name as text
  std::filesystem::path path;
  Expected<platform::File, io::Error> opened;
  std::optional<platform::FileStatus> status;  // as it was opened, if it was
};

// A format's reader as the reading phase drives it: files handed over in walk order, each added
// to the collector in that order, whatever the reader does with them in between (read ahead on
// another thread, say). Used from the phase's thread only.
class SourceQueue {
 public:
  virtual ~SourceQueue() = default;

  // Whether a file of this name is one of the format's source files: only those are opened and
  // handed over.
  virtual bool accepts(std::string_view name) const noexcept = 0;
  virtual bool empty() const noexcept = 0;
  // Whether a file of `size` bytes (0 when unknown) must wait until the oldest one is added.
  virtual bool full(std::uint64_t size) const noexcept = 0;
  virtual void hand_over(SourceJob job) = 0;
  // The name of the oldest file handed over; the queue is not empty.
  virtual const std::string& oldest_name() const noexcept = 0;
  // Its path, below the walk's root.
  virtual const std::filesystem::path& oldest_path() const noexcept = 0;
  // Takes the oldest file off the queue and adds all its entries to the collector, or none and
  // says why: IoError of kind OutOfMemory when memory ran out, which ends the run, since the file
  // is not at fault. The file is noted in `sources`. Throws std::bad_alloc when the collector runs
  // out of memory; the file is off the queue then too.
  virtual std::optional<ReadError> add_oldest(Collector& collector, SourceRegistry& sources) = 0;
  // Called once no file is added any more, before the totals are logged: work the reader does on
  // the side (threads of its own) ends here. Returns IoError of kind OutOfMemory where that work
  // ran out of memory, which ends the run; may throw std::bad_alloc, which does too.
  virtual std::optional<ReadError> stop() = 0;
};

// What the reading phase hands to the writing phase besides the groups.
struct ReadResult {
  std::optional<std::string> extension;  // of the last file read successfully, if it had one
};

// Walks ".", hands every file whose name `queue` accepts to `queue`, logs a warning for each file
// that cannot be used and goes on, then logs the totals and one line per group. Fails only when
// memory runs out, on either thread: then IoError of kind OutOfMemory, at once, without the
// totals, since the entries collected would be incomplete.
// `progress`, where given, is told after each file.
Expected<ReadResult, ReadError> read_files(Collector& collector, SourceRegistry& sources,
                                           SourceQueue& queue, Progress* progress = nullptr);

// The part of a file name after its last dot; none when there is no dot, when the only dot starts
// the name, or for "..".
std::optional<std::string> extension_of(std::string_view name);

}  // namespace converter::formats
