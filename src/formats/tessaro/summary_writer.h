#pragma once

// The writing phase: one summary file per group, in the working directory.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/expected.h"
#include "formats/collector.h"
#include "formats/read_error.h"
#include "formats/source_registry.h"
#include "formats/tessaro/write_mode.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

// "Zusammenfassung_<mandantennummer>_<abrechnungszeitraum>.<extension or txt>", the key's texts
// unchanged.
std::string summary_file_name(const GroupKey& key, const std::optional<std::string>& extension);

// The name under which a summary file waits beside its target, made from `token`: the prefix, a
// dot, 16 hexadecimal digits and ".tessaro-tmp". Short and of one length, so that it fits wherever
// a summary name fits; it begins with the prefix and does not end in ".txt", so it is never read
// as a source.
std::string pending_file_name(std::uint64_t token);
bool is_pending_file_name(std::string_view name) noexcept;

// Writes summary files into the working directory, one call per group, and remembers what it
// wrote. A file the program replaces is whole or not at all: a new file is written beside the name
// and put in its place in one step, keeping the old file's owner, mode and access list. A symbolic
// link, a file with several names and a device are written where they are, as is a file that a
// one-step replace cannot keep as it was (a directory that takes no new files, an owner or access
// list that cannot be given to a new file, a mount point, a file held open without delete
// sharing); a failed write leaves such a file with whole lines only. A file that was read as a
// source or written earlier by this writer, by identity or, where the file system ignores letter
// case, by name, is never written.
class WriteAhead;

class SummaryWriter {
 public:
  // Lists the working directory once, and removes the pending files that stopped runs left.
  explicit SummaryWriter(const SourceRegistry& sources);

  // One group's entries, each followed by CR LF, into the file `name` (a plain file name), after
  // the notice "    File already exists, overwriting it" where the name exists. On failure the
  // name holds what it held, and "    Wrote {} entries" is not written.
  std::optional<io::Error> write(const std::string& name, const EntryList& entries);

  // Where the content of the files to come may already be written; see WriteAhead. Only the file
  // of the group whose turn it is is asked for.
  void set_write_ahead(WriteAhead* ahead) noexcept { m_ahead = ahead; }

  // Names for pending files, safe to draw from any thread.
  platform::PendingFile::NameSource pending_names();

  // For tests: called with the name once a pending file is complete, just before it is put in
  // place.
  void set_before_commit(std::function<void(const std::string&)> hook) {
    m_before_commit = std::move(hook);
  }

 private:
  struct Examined;
  struct Replacing;
  // Readies the pending file of a replace: the group's content, the old file's metadata. False
  // when the name cannot be replaced in one step after all (`now` is marked so, and `state` says
  // why).
  Expected<bool, io::Error> ready_to_commit(Examined& now, const EntryList& entries,
                                            Replacing& state);
  // `notice`: the notice "File already exists" is written when the name exists.
  Expected<Examined, io::Error> examine(const std::string& name, bool notice);
  std::optional<io::Error> same_file_error(const platform::FileIdentity& id) const;
  std::optional<io::Error> same_name_error(const std::string& name);
  std::optional<io::Error> write_in_place(platform::File& file, const std::string& name,
                                          const EntryList& entries);
  void finish(const std::string& name, const EntryList& entries, const platform::FileIdentity& id);

  const SourceRegistry& m_sources;
  std::unordered_set<std::string> m_listed_names;  // the working directory's, at the start
  std::unordered_map<platform::FileIdentity, std::string, platform::FileIdentityHash> m_written;
  // The names written and the source files directly in the working directory, by their names with
  // letter case folded; made when first needed, which is rare, so that the common path pays
  // nothing for them.
  std::optional<std::unordered_map<std::string, std::string>> m_written_by_folded_name;
  std::optional<std::unordered_map<std::string, std::string>> m_sources_by_folded_name;
  std::mutex m_random_mutex;
  std::mt19937_64 m_random;  // guarded by m_random_mutex
  WriteAhead* m_ahead = nullptr;
  std::function<void(const std::string&)> m_before_commit;
};

// Writes every group's summary file, in the collector's group order, after the heading; a notice
// instead when there are no groups. The first file that cannot be written, and a key that does
// not make a plain file name, end the phase with IoError: the files before it are complete, and no
// later file is touched.
std::optional<ReadError> write_files(const Collector& collector, const SourceRegistry& sources,
                                     const std::optional<std::string>& extension);

}  // namespace converter::formats::tessaro
