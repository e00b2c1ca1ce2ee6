// The reading phase (reading_phase.h): the walk, the files handed to the queue, the records and
// totals.

#include "formats/reading_phase.h"

#include <new>

#include "formats/log.h"
#include "formats/walk.h"
#include "platform/descriptor_budget.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/interruption.h"

namespace converter::formats {

namespace {

// The warning for a file given up. For an IoError the reader has logged the same text already
// (its own record, with its target): the log shows it twice, the reader's first, on purpose.
void report(const ReadError& error) {
  if (const InvalidLine* invalid = error.invalid_line()) {
    log::warn(k_framework_log_target,
              "    Error while reading file, skipping it: Line is invalid \"{}\"", invalid->line);
  } else {
    log::warn(k_framework_log_target, "    Error while reading file, skipping it: {}",
              error.cause()->labelled());
  }
}

ReadError out_of_memory() {
  return ReadError(
      io::Error::custom(io::ErrorKind::OutOfMemory, "not enough memory to collect the entries"));
}

}  // namespace

std::optional<std::string> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

namespace {

// The walk goes ahead of the files being added, by as many files as the queue takes: each is
// opened as the walk reaches it, and added and reported in walk order, once the files before it
// have been.
class ReadingPhase {
 public:
  ReadingPhase(Collector& collector, SourceRegistry& sources, SourceQueue& queue,
               Progress* progress)
      : m_collector(collector), m_sources(sources), m_queue(queue), m_progress(progress) {}

  // Every source file below ".", into the collector; the error that ends the run, when memory
  // ran out.
  std::optional<ReadError> run();

  std::uint64_t file_count() const noexcept { return m_file_count; }
  std::optional<std::string>& extension() noexcept { return m_extension; }

 private:
  void hand_over(DirectoryWalk& walk, const WalkEntry& entry, std::string name);
  // The oldest file handed over: its record, added, settled.
  void add_oldest();
  // The queue's oldest file into the collector; running out of memory there is an error too.
  std::optional<ReadError> add_to_collector();
  // What a file's outcome changes: the extension, or its warning, or the end of the run.
  void settle(const std::string& name, const std::filesystem::path& path,
              std::optional<ReadError> error);

  Collector& m_collector;
  SourceRegistry& m_sources;
  SourceQueue& m_queue;
  Progress* m_progress;
  std::uint64_t m_file_count = 0;
  std::size_t m_files_added = 0;
  std::optional<std::string> m_extension;
  std::optional<ReadError> m_fatal;  // memory ran out, or the run was interrupted: it ends
};

std::optional<ReadError> ReadingPhase::run() {
  // The records so far are written first: the log file, made at the first of them, is there for
  // the walk to meet.
  log::settle();
  DirectoryWalk walk(".");
  while (!m_fatal) {
    // Between two files: where the user asked the run to stop, it stops here.
    if (platform::interruption_requested()) {
      m_fatal = ReadError(platform::interruption_error());
      break;
    }
    auto item = walk.next();
    if (!item) break;
    if (walk.waits_for_descriptors()) {
      // Files waiting in the queue hold descriptors too: one added, the walk tries again.
      if (!m_queue.empty()) {
        add_oldest();
      } else {
        walk.skip_waiting_step();
      }
      continue;
    }
    if (!*item) continue;  // an unlistable directory or unreadable entry is skipped silently
    const WalkEntry& entry = item->value();
    if (entry.type == platform::EntryType::directory ||
        entry.type == platform::EntryType::symlink) {
      continue;
    }
    std::string name = platform::name_to_text(entry.name);
    if (m_queue.accepts(name)) hand_over(walk, entry, std::move(name));
  }
  while (!m_fatal && !m_queue.empty()) {
    if (platform::interruption_requested()) {
      m_fatal = ReadError(platform::interruption_error());
      break;
    }
    add_oldest();
  }
  return std::move(m_fatal);
}

void ReadingPhase::hand_over(DirectoryWalk& walk, const WalkEntry& entry, std::string name) {
  ++m_file_count;
  // The log file, which the walk meets as a source too, holds what it would with each record
  // written as it came: the records before are written first.
  log::settle_before_reading(entry.path);
  platform::FileStatus status;
  auto opened = walk.open_file(entry, &status);
  while (!opened && platform::is_out_of_handles(opened.error()) && !m_queue.empty() && !m_fatal) {
    add_oldest();
    opened = walk.open_file(entry, &status);
  }
  std::optional<platform::FileStatus> known;
  if (opened) known = status;
  while (!m_fatal && m_queue.full(known ? known->size : 0)) add_oldest();
  if (m_fatal) return;
  m_queue.hand_over(SourceJob{std::move(name), entry.path, std::move(opened), known});
}

void ReadingPhase::add_oldest() {
  std::string name = m_queue.oldest_name();
  std::filesystem::path path = m_queue.oldest_path();
  log::info(k_framework_log_target, "Reading file {}", name);
  settle(name, path, add_to_collector());
  if (m_progress) m_progress->files_read(++m_files_added);
}

std::optional<ReadError> ReadingPhase::add_to_collector() {
  try {
    return m_queue.add_oldest(m_collector, m_sources);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

void ReadingPhase::settle(const std::string& name, const std::filesystem::path& path,
                          std::optional<ReadError> error) {
  if (!error) {
    m_extension = extension_of(name);
  } else if (error->cause() && error->cause()->kind() == io::ErrorKind::OutOfMemory) {
    m_fatal = std::move(error);
  } else {
    report(*error);
    if (m_progress) m_progress->file_skipped(path);
  }
}

void log_statistics(const Collector& collector) {
  log::info(k_framework_log_target, "#### Statistics:");
  std::uint64_t entries = 0;
  for (const auto& group : collector.groups()) entries += entry_count(group.entries);
  log::info(k_framework_log_target, "Found a total of {} entries", entries);
  log::info(k_framework_log_target, "Found a total of {} groups", collector.group_count());
  for (const auto& group : collector.groups()) {
    log::info(k_framework_log_target, "    Group {}: found a total of {} entries",
              collector.display(group.key), entry_count(group.entries));
  }
}

}  // namespace

Expected<ReadResult, ReadError> read_files(Collector& collector, SourceRegistry& sources,
                                           SourceQueue& queue, Progress* progress) {
  log::info(k_framework_log_target, "#### Reading files:");
  ReadResult result;
  std::uint64_t file_count = 0;
  {
    ReadingPhase phase(collector, sources, queue, progress);
    std::optional<ReadError> fatal = phase.run();
    // What the reader still did on the side counts too: memory that ran out there ends the run.
    std::optional<ReadError> late;
    try {
      late = queue.stop();
    } catch (const std::bad_alloc&) {
      late = out_of_memory();
    }
    if (!fatal) fatal = std::move(late);
    if (fatal) return std::move(*fatal);
    file_count = phase.file_count();
    result.extension = std::move(phase.extension());
  }
  log::info(k_framework_log_target, "Reading files finished; read a total of {} files", file_count);
  log_statistics(collector);
  return result;
}

}  // namespace converter::formats
