// The writing phase (writing_phase.h): the batches, their flushes and the turns.

#include "formats/tessaro/writing_phase.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/tessaro/file_names.h"
#include "formats/tessaro/group_streams.h"
#include "formats/tessaro/log_target.h"
#include "formats/tessaro/summary_writer.h"
#include "formats/tessaro/worker_threads.h"
#include "formats/tessaro/write_ahead.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/pending_file.h"
#include "platform/system.h"

namespace converter::formats::tessaro {

namespace {

constexpr std::size_t k_turn_descriptors = 3;

io::Error invalid_name_error(char c) {
  std::string what;
  if (static_cast<unsigned char>(c) < 0x20) {
    const char* digits = "0123456789ABCDEF";
    what = "the control character U+00";
    what += digits[(c >> 4) & 0xF];
    what += digits[c & 0xF];
  } else {
    what = std::string("\"") + c + "\"";
  }
  return io::Error::custom(io::ErrorKind::InvalidFilename,
                           "the summary file name is not a plain file name: it holds " + what);
}

// The groups from `first` to `end`, and the summary files of the first of them, which are made
// durable together. A group without a file in the batch is written on its own at its turn.
struct Batch {
  std::size_t first = 0;
  std::size_t end = 0;
  std::vector<SummaryFile> files;
  std::future<bool> durable;  // the flush of `files`, on another thread where one can be had
};

// One group of a batch, as it is made ready: its file, or the lease to create one with.
struct Slot {
  std::size_t index = 0;
  std::optional<SummaryFile> file;
  std::optional<platform::DescriptorBudget::Lease> lease;  // the file is still to be created
  bool streamed = false;  // its file held part of the group while reading: never dropped
  bool ready = false;     // its file is complete, or failed
};

// The groups after the end of the batch they were taken for (the batch ended before a group that
// failed there, or the run was asked to stop), kept for the next batches. Only the thread that
// prepares batches touches them.
struct Carried {
  std::map<std::size_t, Slot> slots;
  std::optional<std::size_t> last_turn;  // the write-ahead's turn, which only goes forward
};

// What a batch is prepared from.
struct Source {
  const platform::Directory& output;
  const std::deque<Collector::Group>& groups;
  const std::optional<std::string>& extension;
  WriteAhead& ahead;
  const platform::PendingFile::NameSource& names;
  platform::DescriptorBudget& budget;
  GroupStreams* streams;
  Carried& carried;
  std::size_t writers;
};

// Makes one slot's file complete: the rest of a group written out while reading, or a new file
// with every byte of the group. A file that cannot be created leaves the slot without one.
void make_ready(const Source& from, Slot& slot) {
  if (slot.ready) return;
  const EntryList& entries = from.groups[slot.index].entries;
  if (slot.streamed) {
    (void)slot.file->complete(entries);  // failed: fails the group at its turn
  } else if (slot.lease) {
    auto created = SummaryFile::create(from.output, from.names, std::move(*slot.lease));
    slot.lease.reset();
    if (created && !created->complete(entries)) slot.file.emplace(std::move(created.value()));
  }  // else written ahead: complete already
  slot.ready = true;
}

// Makes the slots ready, on up to `from.writers` threads, this one among them, each taking the
// next slot not yet taken; asked to stop, none takes another.
void make_ready(const Source& from, std::vector<Slot>& slots) {
  constexpr std::size_t k_least_each = 32;  // fewer are not worth a thread's start
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < slots.size();) {
      if (platform::interruption_requested()) return;
      make_ready(from, slots[i]);
    }
  };
  const std::size_t helpers = std::min(from.writers, slots.size() / k_least_each + 1) - 1;
  std::vector<std::future<void>> working;
  working.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) working.push_back(run_on_thread_or_here(work));
  work();
  for (auto& helper : working) helper.get();
}

// The summary files of the groups from `first` on, as many as one batch takes. A group written out
// while reading always joins, since its file has its descriptor already: the file then holds the
// rest too, or fails, and the batch ends after it; no file that holds a group's bytes is ever
// closed here. The batch ends before a group that cannot be made ready here (a key that does not
// make a plain file name, a descriptor that is not free, a file that cannot be created or
// written): that group is written on its own at its turn, so that what it meets is its own. The
// files are written on several threads together; the groups taken after a batch's end are kept
// for the batches that hold them.
Batch prepare_batch(const Source& from, std::size_t first, const BatchLimits& limits) {
  Batch batch;
  batch.first = first;
  std::vector<Slot> slots;
  slots.reserve(std::min(limits.files, from.groups.size() - first));
  std::uint64_t bytes = 0;
  for (std::size_t index = first;
       index < from.groups.size() && slots.size() < limits.files && bytes < limits.bytes; ++index) {
    // Asked to stop: the batch ends here, so that the names see it soon; none is given then.
    if (platform::interruption_requested()) break;
    const Collector::Group& group = from.groups[index];
    if (platform::forbidden_name_character(summary_file_name(group.key, from.extension))) break;
    Slot slot;
    slot.index = index;
    if (auto kept = from.carried.slots.extract(index); !kept.empty()) {
      slot = std::move(kept.mapped());
    } else if (!from.carried.last_turn || index > *from.carried.last_turn) {
      from.carried.last_turn = index;
      from.ahead.begin_turn(index);
      if (from.streams != nullptr && from.streams->written_out(index)) {
        slot.file.emplace(from.streams->take(index));
        slot.streamed = true;
      } else {
        slot.file = from.ahead.take();
      }
    }
    if (!slot.file && !slot.lease) {
      slot.lease = from.budget.try_take();
      if (!slot.lease) break;
    }
    bytes += group.entries.byte_size() + group.entries.written_out_bytes();
    slots.push_back(std::move(slot));
  }
  make_ready(from, slots);
  batch.files.reserve(slots.size());
  std::size_t taken = 0;
  for (; taken < slots.size(); ++taken) {
    Slot& slot = slots[taken];
    // Not made ready (asked to stop), or without a file (it could not be made): the batch ends
    // before it. A file that failed holding part of its group fails the group at its turn.
    if (!slot.ready || !slot.file) break;
    const bool failed = slot.file->state() == SummaryFile::State::failed;
    batch.files.push_back(std::move(*slot.file));
    if (failed) {
      ++taken;
      break;
    }
  }
  for (std::size_t i = taken; i < slots.size(); ++i) {
    if (slots[i].file || slots[i].lease) {
      from.carried.slots.emplace(slots[i].index, std::move(slots[i]));
    }
  }
  batch.end = first + std::max<std::size_t>(batch.files.size(), 1);
  return batch;
}

// Starts making the batch's files durable with one flush, on another thread so that the next
// batch is written meanwhile.
void start_flush(Batch& batch, platform::Durability& durability) {
  std::vector<platform::File*> files;
  files.reserve(batch.files.size());
  for (SummaryFile& file : batch.files) {
    if (file.state() == SummaryFile::State::complete) files.push_back(&file.pending().file());
  }
  batch.durable = run_on_thread_or_here(
      [&durability, files = std::move(files)] { return !durability.complete_batch(files); });
}

// Gives each group of the batch its summary file, in group order, each at its turn with its
// records. When the batch could not be made durable, each file is flushed on its own.
std::optional<ReadError> name_batch(SummaryWriter& writer, Batch& batch, const Source& from,
                                    Progress* progress) {
  const bool durable = !batch.durable.valid() || batch.durable.get();
  for (std::size_t turn = batch.first; turn < batch.end; ++turn) {
    // Between two names: where the user asked the run to stop, it stops here.
    if (platform::interruption_requested()) return ReadError(platform::interruption_error());
    const Collector::Group& group = from.groups[turn];
    std::string name = summary_file_name(group.key, from.extension);
    log::info(k_log_target, "Writing to file {}", name);
    // A key is copied from a data line unchanged; it must not lead outside the working
    // directory, be cut short by the system, or hold what names on this system may not.
    if (auto c = platform::forbidden_name_character(name)) return ReadError(invalid_name_error(*c));
    // A group written out while reading is always in its batch (prepare_batch never ends a batch
    // before one), so nothing here touches the streams, which the next batch's thread reads.
    SummaryFile file;
    if (turn - batch.first < batch.files.size()) {
      file = std::move(batch.files[turn - batch.first]);
      if (durable) file.made_durable();
    }
    if (auto error = writer.write(name, group.entries, std::move(file))) {
      return ReadError(std::move(*error));
    }
    if (progress) progress->summaries_written(turn + 1, from.groups.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadError> write_files(Expected<platform::Directory, io::Error>& opened,
                                     const Collector& collector, const SourceRegistry& sources,
                                     const std::optional<std::string>& extension,
                                     platform::Durability& durability,
                                     platform::DescriptorBudget& budget, BatchLimits limits,
                                     GroupStreams* streams, Progress* progress) {
  log::info(k_log_target, "#### Writing files:");
  if (collector.group_count() == 0) {
    log::info(k_log_target, "    No files written, no entries found");
    return std::nullopt;
  }
  if (!opened) {
    log::info(k_log_target, "Writing to file {}",
              summary_file_name(collector.groups().front().key, extension));
    return ReadError(std::move(opened.error()));
  }
  platform::Directory& output = *opened;
  const std::deque<Collector::Group>& groups = collector.groups();
  SummaryWriter writer(output, sources, durability,
                       streams != nullptr ? &streams->pending_names() : nullptr);
  // What a turn needs whatever the batches hold: the file at the name, a pending file of its own
  // and, on Windows, the file that flushes the names.
  const platform::DescriptorBudget::Lease for_turns = budget.set_aside(k_turn_descriptors);
  // Two batches are open at once: one being named, the next being written.
  limits.files = std::clamp<std::size_t>(budget.free() / 2, 1, limits.files);
  WriteAhead ahead(groups, output, writer.pending_names(), budget);
  const platform::PendingFile::NameSource names = writer.pending_names();
  Carried carried;
  if (limits.writers == 0) {
    // Two on two cores as well: while one waits for the file system, the other writes.
    limits.writers = std::clamp<std::size_t>(platform::usable_cores() - 1, 2, k_most_batch_writers);
  }
  const Source from{output, groups,  extension, ahead,         names,
                    budget, streams, carried,   limits.writers};
  Batch current = prepare_batch(from, 0, limits);
  start_flush(current, durability);
  std::optional<ReadError> failure;
  for (;;) {
    // The next batch is written on another thread while this one is named here. That thread is
    // the only one that prepares files (and the write-ahead's only caller) meanwhile; the names
    // of this batch touch none of the groups it prepares.
    std::future<Batch> next;
    if (current.end < groups.size()) {
      // The files named last time are closed there first, before it opens any.
      auto prepare_next = [&, first = current.end, named = writer.take_named_files()]() mutable {
        named.clear();
        return prepare_batch(from, first, limits);
      };
      next = run_on_thread_or_here(std::move(prepare_next));
    }
    failure = name_batch(writer, current, from, progress);
    if (!next.valid()) break;
    Batch prepared = next.get();
    if (failure) break;
    start_flush(prepared, durability);
    current = std::move(prepared);
  }
  // The names given before a failure are made durable too: those files are complete.
  auto flushed = writer.flush_names();
  if (failure) return failure;
  if (flushed) return ReadError(std::move(*flushed));
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
