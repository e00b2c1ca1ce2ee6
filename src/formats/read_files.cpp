#include "formats/read_files.h"

#include <array>
#include <deque>
#include <new>

#include "formats/log.h"
#include "formats/read_ahead.h"
#include "formats/tessaro/source_reader.h"
#include "formats/walk.h"
#include "platform/platform.h"

namespace converter::formats {

namespace {

constexpr std::array<std::string_view, 1> k_suffixes = {".txt"};
constexpr std::string_view k_skip_prefix = "Zusammenfassung";

void report(const ReadError& error) {
  if (const InvalidLine* invalid = error.invalid_line()) {
    log::warn(log::Target::formats,
              "    Error while reading file, skipping it: Line is invalid \"{}\"", invalid->line);
  } else {
    log::warn(log::Target::formats, "    Error while reading file, skipping it: {}",
              error.cause()->labelled());
  }
}

}  // namespace

std::optional<std::string> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool is_source_name(std::string_view name) noexcept {
  bool suffix_matches = false;
  for (std::string_view suffix : k_suffixes) {
    if (name.ends_with(suffix)) {
      suffix_matches = true;
      break;
    }
  }
  return suffix_matches && !name.starts_with(k_skip_prefix);
}

std::optional<ReadError> read_files(Collector& collector) {
  log::info(log::Target::formats, "#### Reading files:");
  std::uint64_t file_count = 0;
  std::optional<std::string> extension;
  std::optional<ReadError> fatal;  // memory ran out: the run ends
  {
    // The walk goes ahead of the files being added, by a few files: each is opened as the walk
    // reaches it, read and checked on the second thread, and added and reported here in walk
    // order, once the files before it have been.
    struct Candidate {
      std::string name;
      std::filesystem::path path;
    };
    std::deque<Candidate> candidates;
    ReadAhead ahead([&collector] { return collector.prepare_ahead(); });
    auto take_oldest = [&] {
      Candidate candidate = std::move(candidates.front());
      candidates.pop_front();
      log::info(log::Target::formats, "Reading file {}", candidate.name);
      std::optional<ReadError> error;
      try {
        error = tessaro::SourceReader::add_prepared(collector, ahead.oldest(), candidate.path);
      } catch (const std::bad_alloc&) {
        error = ReadError(io::Error::custom(io::ErrorKind::OutOfMemory,
                                            "not enough memory to collect the entries"));
      }
      ahead.release_oldest();
      if (!error) {
        extension = extension_of(candidate.name);
      } else if (error->cause() && error->cause()->kind() == io::ErrorKind::OutOfMemory) {
        fatal = std::move(error);
      } else {
        report(*error);
      }
    };
    DirectoryWalk walk(".");
    // Files waiting for the second thread hold descriptors too.
    walk.set_release_descriptors([&] {
      if (ahead.empty() || fatal) return false;
      take_oldest();
      return true;
    });
    while (!fatal) {
      auto item = walk.next();
      if (!item) break;
      if (!*item) continue;  // an unlistable directory or unreadable entry is skipped silently
      const WalkEntry& entry = item->value();
      if (entry.type != platform::EntryType::other) continue;
      std::string name = platform::name_to_text(entry.name);
      if (!is_source_name(name)) continue;
      ++file_count;
      platform::FileStatus status;
      auto opened = walk.open_file(entry, &status);
      std::optional<platform::FileStatus> known;
      if (opened) known = status;
      while (!fatal && ahead.full(known ? known->size : 0)) take_oldest();
      if (fatal) break;
      ahead.submit(std::move(opened), known);
      candidates.push_back(Candidate{std::move(name), entry.path});
    }
    while (!fatal && !candidates.empty()) take_oldest();
  }
  if (fatal) return fatal;
  log::info(log::Target::formats, "Reading files finished; read a total of {} files", file_count);
  log::info(log::Target::formats, "#### Statistics:");
  std::uint64_t entries = 0;
  for (const auto& group : collector.groups()) entries += entry_count(group.entries);
  log::info(log::Target::formats, "Found a total of {} entries", entries);
  log::info(log::Target::formats, "Found a total of {} groups", collector.group_count());
  for (const auto& group : collector.groups()) {
    log::info(log::Target::formats, "    Group {}: found a total of {} entries", display(group.key),
              entry_count(group.entries));
  }
  collector.extension = std::move(extension);
  return std::nullopt;
}

}  // namespace converter::formats
