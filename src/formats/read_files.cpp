/*
 * Reads the source files below the working directory into a collector, then logs the totals of
 * entries and groups. The walk in run picks files by name, hand_over opens each one and submits it
 * for reading ahead, and take_oldest adds the results in walk order. Each submitted file has one
 * entry in m_candidates, and take_oldest removes both from the front, so the two queues stay in
 * step. A file that cannot be used is reported and left out, while running out of memory ends the
 * run.
 */
#include "formats/read_files.h"

#include <deque>
#include <new>

#include "formats/log.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/read_ahead.h"
#include "formats/tessaro/source_reader.h"
#include "formats/walk.h"
#include "platform/platform.h"

namespace converter::formats {

namespace {

void report(const ReadError& error) {
  if (const InvalidLine* invalid = error.invalid_line()) {
    log::warn(log::Target::formats,
              "    Error while reading file, skipping it: Line is invalid \"{}\"", invalid->line);
  } else {
    // An error without an invalid line holds an I/O error, so cause is not null here.
    log::warn(log::Target::formats, "    Error while reading file, skipping it: {}",
              error.cause()->labelled());
  }
}

}  // namespace

std::optional<std::string> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz", "a." gives an empty text and ".profile" gives none. ".." needs its own
  // test, as its last dot is at 1, not 0.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool is_source_name(std::string_view name) noexcept {
  // The prefix test keeps summary files out even when they carry the source suffix.
  return name.ends_with(tessaro::k_source_suffix) && !name.starts_with(tessaro::k_summary_prefix);
}

namespace {

// The walk goes ahead of the files being added, by a few files: each is opened as the walk
// reaches it, read and checked on the second thread, and added and reported here in walk order,
// once the files before it have been.
class ReadingPhase {
 public:
  ReadingPhase(Collector& collector, SourceRegistry& sources,
               const std::function<void(Collector&)>& after_each_file)
      : m_collector(collector),
        m_sources(sources),
        m_after_each_file(after_each_file),
        m_ahead([&collector] { return collector.prepare_ahead(); }) {}

  // Every source file below ".", into the collector; the error that ends the run, when memory
  // ran out.
  std::optional<ReadError> run();

  std::uint64_t file_count() const noexcept { return m_file_count; }
  std::optional<std::string>& extension() noexcept { return m_extension; }

 private:
  struct Candidate {
    std::string name;
    std::filesystem::path path;
  };
  void hand_over(DirectoryWalk& walk, const WalkEntry& entry, std::string name);
  void take_oldest();

  Collector& m_collector;
  SourceRegistry& m_sources;
  // Held by reference, as are the collector and the sources, so all three must outlive the phase.
  const std::function<void(Collector&)>& m_after_each_file;
  std::deque<Candidate> m_candidates;  // handed over, in walk order, not yet added
  tessaro::ReadAhead m_ahead;
  std::uint64_t m_file_count = 0;
  std::optional<std::string> m_extension;
  std::optional<ReadError> m_fatal;  // memory ran out: the run ends
};

std::optional<ReadError> ReadingPhase::run() {
  DirectoryWalk walk(".");
  // Files waiting for the second thread hold descriptors too.
  walk.set_release_descriptors([this] {
    // True only when a file was taken off the queue. take_oldest may set m_fatal here, in the
    // middle of a call to the walk.
    if (m_ahead.empty() || m_fatal) return false;
    take_oldest();
    return true;
  });
  while (!m_fatal) {
    auto item = walk.next();
    if (!item) break;
    if (!*item) continue;  // an unlistable directory or unreadable entry is skipped silently
    const WalkEntry& entry = item->value();
    if (entry.type != platform::EntryType::other) continue;
    std::string name = platform::name_to_text(entry.name);
    if (is_source_name(name)) hand_over(walk, entry, std::move(name));
  }
  while (!m_fatal && !m_candidates.empty()) take_oldest();
  return std::move(m_fatal);
}

void ReadingPhase::hand_over(DirectoryWalk& walk, const WalkEntry& entry, std::string name) {
  // Counted before opening, so files that are skipped later are in the total too.
  ++m_file_count;
  platform::FileStatus status;
  auto opened = walk.open_file(entry, &status);
  std::optional<platform::FileStatus> known;
  // The status is used only when the file opened. A file that failed to open counts as size 0 and
  // is submitted all the same, so its error takes its turn in walk order.
  if (opened) known = status;
  while (!m_fatal && m_ahead.full(known ? known->size : 0)) take_oldest();
  // Adding an older file to make room, or while the walk was opening this one, may have run out of
  // memory.
  if (m_fatal) return;
  m_ahead.submit(std::move(opened), known);
  m_candidates.push_back(Candidate{std::move(name), entry.path});
}

void ReadingPhase::take_oldest() {
  Candidate candidate = std::move(m_candidates.front());
  m_candidates.pop_front();
  log::info(log::Target::formats, "Reading file {}", candidate.name);
  std::optional<ReadError> error;
  try {
    error = tessaro::SourceReader::add_prepared(m_collector, m_sources, m_ahead.oldest(),
                                                candidate.path);
    // Runs only for a file that was added without error; a bad_alloc from it ends the run like one
    // from adding.
    if (!error && m_after_each_file) m_after_each_file(m_collector);
  } catch (const std::bad_alloc&) {
    error = ReadError(
        io::Error::custom(io::ErrorKind::OutOfMemory, "not enough memory to collect the entries"));
  }
  // Done whatever the outcome, since the candidate is already gone and its job has to go with it.
  m_ahead.release_oldest();
  if (!error) {
    // Each added file overwrites this, so the last one in walk order decides and skipped files
    // have no say.
    m_extension = extension_of(candidate.name);
  } else if (error->cause() && error->cause()->kind() == io::ErrorKind::OutOfMemory) {
    // Reached through the bad_alloc above and also when add_prepared itself returns an
    // out-of-memory error.
    m_fatal = std::move(error);
  } else {
    report(*error);
  }
}

void log_statistics(const Collector& collector) {
  log::info(log::Target::formats, "#### Statistics:");
  std::uint64_t entries = 0;
  for (const auto& group : collector.groups()) entries += entry_count(group.entries);
  log::info(log::Target::formats, "Found a total of {} entries", entries);
  log::info(log::Target::formats, "Found a total of {} groups", collector.group_count());
  for (const auto& group : collector.groups()) {
    log::info(log::Target::formats, "    Group {}: found a total of {} entries", display(group.key),
              entry_count(group.entries));
  }
}

}  // namespace

Expected<ReadResult, ReadError> read_files(Collector& collector, SourceRegistry& sources,
                                           const std::function<void(Collector&)>& after_each_file) {
  log::info(log::Target::formats, "#### Reading files:");
  ReadResult result;
  std::uint64_t file_count = 0;
  {
    ReadingPhase phase(collector, sources, after_each_file);  // its thread ends with the phase
    // A fatal error returns at once, without the closing line or the statistics.
    if (auto fatal = phase.run()) return std::move(*fatal);
    file_count = phase.file_count();
    // Moved out inside the block, because the phase and its extension are gone after it.
    result.extension = std::move(phase.extension());
  }
  log::info(log::Target::formats, "Reading files finished; read a total of {} files", file_count);
  log_statistics(collector);
  return result;
}

}  // namespace converter::formats
