#pragma once

// A `platform::Durability` for the tests of the writing side: it makes nothing durable, records
// each call with the summary names the output directory held at that moment, and fails the calls
// it is told to fail.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/directory.h"
#include "platform/durability.h"
#include "platform/file.h"

namespace converter::testing {

using Identity = platform::FileIdentity;
using Identities = std::unordered_set<Identity, platform::FileIdentityHash>;

// The identity of the file `name` in `directory`; none for a link or a name that holds nothing.
std::optional<Identity> identity_at(const platform::Directory& directory, const std::string& name);

// The summary names in `directory`, with the file each holds (links left out).
std::map<std::string, Identity> summaries_in(const std::filesystem::path& directory);

class RecordingDurability final : public platform::Durability {
 public:
  enum class Kind { batch, file, names };
  struct Event {
    Kind kind;
    Identities files;                       // what was to be made durable
    std::map<std::string, Identity> names;  // the summary names at that moment
  };

  explicit RecordingDurability(std::filesystem::path directory)
      : m_directory(std::move(directory)) {}

  std::optional<io::Error> complete_batch(std::span<platform::File* const> files) override;
  std::optional<io::Error> flush_file(platform::File& file) override;
  std::optional<io::Error> flush_names(const platform::Directory&,
                                       const platform::PendingFile::NameSource&) override;

  std::size_t count(Kind kind) const;

  std::vector<Event> events;
  // Faults: every batch fails; the flush_file call (counted from 0) that fails, none when
  // negative; what happens to a file once it is flushed.
  bool fail_batches = false;
  int fail_files = -1;
  std::function<void(platform::File&)> after_flush;

 private:
  std::filesystem::path m_directory;
};

}  // namespace converter::testing
