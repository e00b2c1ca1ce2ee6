#include "formats/tessaro/writing_phase.h"

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "formats/log.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/group_streams.h"
#include "formats/tessaro/summary_writer.h"
#include "formats/tessaro/write_ahead.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

// Descriptors a batch leaves free when the process runs out of them.
constexpr std::size_t k_spare_descriptors = 3;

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

// Descriptors that batches leave to everything else the run holds open: the standard streams, the
// log, the directories, the file at a name, the write-ahead's file.
constexpr std::size_t k_reserved_descriptors = 32;

// The groups from `first` to `end`, and the pending files of the first of them, which are made
// durable together. A group without a file is written on its own at its turn.
struct Batch {
  std::size_t first = 0;
  std::size_t end = 0;
  std::vector<platform::PendingFile> files;
  std::future<bool> durable;  // the flush of `files`, on another thread where one can be had
};

// The pending files of the groups from `first` on, as many as one batch takes. It ends before a
// group that cannot be made ready here (a key that does not make a plain file name, a file that
// cannot be created or written): that group is written on its own at its turn, so that what it
// meets is its own.
Batch prepare_batch(const platform::Directory& output, const std::deque<Collector::Group>& groups,
                    std::size_t first, const std::optional<std::string>& extension,
                    WriteAhead& ahead, const platform::PendingFile::NameSource& names,
                    BatchLimits& limits, GroupStreams* streams) {
  Batch batch;
  batch.first = first;
  std::uint64_t bytes = 0;
  for (std::size_t index = first;
       index < groups.size() && batch.files.size() < limits.files && bytes < limits.bytes;
       ++index) {
    const Collector::Group& group = groups[index];
    if (platform::forbidden_name_character(summary_file_name(group.key, extension))) break;
    ahead.begin_turn(index);
    if (GroupStreams::Stream* stream = streams ? streams->find(index) : nullptr) {
      // Written out while reading: the rest joins what its file holds. A write that failed, then
      // or now, fails the group at its turn.
      if (stream->error || !stream->file) break;
      std::uint64_t written = 0;
      if (auto error = write_group(stream->file->file(), group.entries, written)) {
        stream->error = std::move(error);
        break;
      }
      bytes += group.entries.written_out_bytes() + group.entries.byte_size();
      batch.files.push_back(std::move(*streams->take_file(index)));
      continue;
    }
    std::optional<platform::PendingFile> file = ahead.take();
    if (!file) {
      auto written = write_pending_file(output, group.entries, names);
      if (!written) {
        if (platform::is_out_of_handles(written.error())) {
          // The turns still need descriptors (the old file at a name, the write-ahead's file):
          // a few are given back, and later batches stay that small.
          for (std::size_t i = 0; i < k_spare_descriptors && !batch.files.empty(); ++i) {
            batch.files.pop_back();
          }
          limits.files = std::max<std::size_t>(batch.files.size(), 1);
        }
        break;
      }
      file.emplace(std::move(written.value()));
    }
    bytes += group.entries.byte_size();
    batch.files.push_back(std::move(*file));
  }
  batch.end = first + std::max<std::size_t>(batch.files.size(), 1);
  return batch;
}

// Starts making the batch's files durable with one flush, on another thread so that the next
// batch is written meanwhile.
void start_flush(Batch& batch, platform::Durability& durability) {
  std::vector<platform::File*> files;
  files.reserve(batch.files.size());
  for (platform::PendingFile& pending : batch.files) files.push_back(&pending.file());
  try {
    batch.durable = std::async(std::launch::async,
                               [&durability, files] { return !durability.complete_batch(files); });
  } catch (const std::system_error&) {
    std::promise<bool> here;  // no thread to be had: flushed on this one
    here.set_value(!durability.complete_batch(files));
    batch.durable = here.get_future();
  }
}

// Gives each group of the batch its summary file, in group order, each at its turn with its
// records. When the batch could not be made durable, each file is flushed on its own.
std::optional<ReadError> name_batch(SummaryWriter& writer, Batch& batch,
                                    const std::deque<Collector::Group>& groups,
                                    const std::optional<std::string>& extension,
                                    GroupStreams* streams) {
  const bool durable = !batch.durable.valid() || batch.durable.get();
  for (std::size_t turn = batch.first; turn < batch.end; ++turn) {
    const Collector::Group& group = groups[turn];
    std::string name = summary_file_name(group.key, extension);
    log::info(log::Target::tessaro, "Writing to file {}", name);
    // A key is copied from a data line unchanged; it must not lead outside the working
    // directory, be cut short by the system, or hold what names on this system may not.
    if (auto c = platform::forbidden_name_character(name)) return ReadError(invalid_name_error(*c));
    if (GroupStreams::Stream* stream = streams ? streams->find(turn) : nullptr) {
      if (stream->error) return ReadError(std::move(*stream->error));
    }
    std::optional<platform::PendingFile> prepared;
    if (turn - batch.first < batch.files.size()) {
      prepared.emplace(std::move(batch.files[turn - batch.first]));
    }
    if (auto error = writer.write(name, group.entries, std::move(prepared), durable)) {
      return ReadError(std::move(*error));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadError> write_files(Expected<platform::Directory, io::Error>& opened,
                                     const Collector& collector, const SourceRegistry& sources,
                                     const std::optional<std::string>& extension,
                                     platform::Durability& durability, BatchLimits limits,
                                     GroupStreams* streams) {
  log::info(log::Target::tessaro, "#### Writing files:");
  if (collector.group_count() == 0) {
    log::info(log::Target::tessaro, "    No files written, no entries found");
    return std::nullopt;
  }
  if (!opened) {
    log::info(log::Target::tessaro, "Writing to file {}",
              summary_file_name(collector.groups().front().key, extension));
    return ReadError(std::move(opened.error()));
  }
  platform::Directory& output = *opened;
  // Two batches are open at once: one being made durable, the next being written.
  const std::size_t open_at_most =
      platform::allow_open_files(2 * limits.files + k_reserved_descriptors);
  // The files of groups written out while reading are open already.
  const std::size_t taken = k_reserved_descriptors + (streams ? streams->open_files() : 0);
  limits.files = std::clamp<std::size_t>(open_at_most > taken ? (open_at_most - taken) / 2 : 1, 1,
                                         limits.files);
  const std::deque<Collector::Group>& groups = collector.groups();
  SummaryWriter writer(output, sources, durability);
  WriteAhead ahead(groups, output, writer.pending_names());
  const platform::PendingFile::NameSource names = writer.pending_names();
  Batch current = prepare_batch(output, groups, 0, extension, ahead, names, limits, streams);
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
        return prepare_batch(output, groups, first, extension, ahead, names, limits, streams);
      };
      try {
        next = std::async(std::launch::async, std::move(prepare_next));
      } catch (const std::system_error&) {
        // No thread to be had: prepared on this one. Whatever the failed start took from the
        // function was only the files to close; the rest it holds by reference or copy.
        std::promise<Batch> here;
        here.set_value(prepare_next());
        next = here.get_future();
      }
    }
    failure = name_batch(writer, current, groups, extension, streams);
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
