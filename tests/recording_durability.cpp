/*
 * Lets a test check the order in which files are flushed and summaries get their names. Each flush
 * call lists the summary names afresh and appends an event before it decides whether to fail, so
 * failed calls are on record too. Files are told apart by identity, not by name, so one flushed
 * before it had its summary name can be matched with that name in a later event.
 */
#include "recording_durability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace converter::testing {

namespace fs = std::filesystem;

namespace {

Identity identity_of(const platform::File& file) {
  auto id = platform::identity(file);
  EXPECT_TRUE(id);
  return id ? *id : Identity{};
}

}  // namespace

std::optional<Identity> identity_at(const platform::Directory& directory, const std::string& name) {
  auto file = directory.open_file(platform::path_from_utf8(name).native());
  if (!file) return std::nullopt;
  auto id = platform::identity(*file);
  if (!id) return std::nullopt;
  return *id;
}

std::map<std::string, Identity> summaries_in(const fs::path& directory) {
  std::map<std::string, Identity> found;
  auto opened = platform::Directory::open(directory);
  if (!opened) return found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("Zusammenfassung_")) continue;
    // An entry that can't be opened or identified is left out, without an error.
    if (auto id = identity_at(*opened, name)) found.emplace(name, *id);
  }
  return found;
}

std::optional<io::Error> RecordingDurability::complete_batch(
    std::span<platform::File* const> files) {
  Event event{Kind::batch, {}, summaries_in(m_directory)};
  for (platform::File* file : files) event.files.insert(identity_of(*file));
  events.push_back(std::move(event));
  if (fail_batches) return io::Error::custom(io::ErrorKind::Uncategorized, "the batch failed");
  return std::nullopt;
}

std::optional<io::Error> RecordingDurability::flush_file(platform::File& file) {
  events.push_back({Kind::file, {identity_of(file)}, summaries_in(m_directory)});
  // The count drops on every call: from 1, the first call passes and the second, which sees 0,
  // fails; from -1 it only moves further from 0. A failed call doesn't reach `after_flush`.
  if (fail_files-- == 0) return io::Error::custom(io::ErrorKind::Uncategorized, "the flush failed");
  if (after_flush) after_flush(file);
  return std::nullopt;
}

std::optional<io::Error> RecordingDurability::flush_names(
    const platform::Directory&, const platform::PendingFile::NameSource&) {
  events.push_back({Kind::names, {}, summaries_in(m_directory)});
  return std::nullopt;
}

std::size_t RecordingDurability::count(Kind kind) const {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

}  // namespace converter::testing
