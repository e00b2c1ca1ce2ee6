#pragma once

// Writing one summary file at its name in the output directory, whole or not at all.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/expected.h"
#include "formats/collector.h"
#include "formats/read_error.h"
#include "formats/source_registry.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/summary_file.h"
#include "formats/tessaro/write_mode.h"
#include "platform/directory.h"
#include "platform/durability.h"
#include "platform/file.h"
#include "platform/pending_file.h"

namespace converter::formats::tessaro {

// Writes summary files into the output directory, one call per group, and remembers what it
// wrote. A file the program replaces is whole or not at all: a new file is written beside the name,
// made durable, and put in its place in one step, keeping the old file's owner, mode and access
// list. A symbolic link, a file with several names and a device are written where they are, as is
// a file that a one-step replace cannot keep as it was (a directory that takes no new files, an
// owner or access list that cannot be given to a new file, a mount point, a file held open without
// delete sharing); such a file is made durable before it counts as written, and a failed write
// leaves it with whole lines only. What a name comes to hold after its group's turn began (a link
// made meanwhile, say), and what a name the directory did not list comes to hold at all, is never
// followed or written where it is. A file that was read as a source
// or written earlier by this writer, by identity or, where the file system ignores letter case, by
// name, is never written.
class SummaryWriter {
 public:
  // Writes into `output`, which it lists once (its listing is used up then), removing the pending
  // files that stopped runs left; those `own` gave (this run's, made while reading) are not looked
  // at. `output` must outlive the writer and the files it names.
  SummaryWriter(platform::Directory& output, const SourceRegistry& sources,
                platform::Durability& durability, const PendingNames* own = nullptr);

  // One group's entries, each followed by its line end, into the file `name` (a plain file name),
  // after the notice "    File already exists, overwriting it" where the name exists. `file`: the
  // group's summary file as far as it has come (see SummaryFile); it is completed, made durable
  // and named here, or, where the name is written in place, its content copied there. A group
  // whose entries were written out must come with the file that holds them. A name the output
  // directory did not list is given the new file whatever it holds by now (a link itself, never
  // what it leads to), unless that is a directory, a FIFO or a socket. "    Wrote {} entries" is
  // written only once the name holds every byte of the group. On failure a replaced name holds
  // what it held, a file written in place the whole lines that reached it.
  std::optional<io::Error> write(const std::string& name, const EntryList& entries,
                                 SummaryFile file = {});

  // Every name given so far on stable storage; nothing to do when none was given.
  std::optional<io::Error> flush_names();

  // The files given their names since the last call, still open where that keeps nobody out
  // (PendingFile::may_stay_open), so that another thread can close them.
  std::vector<SummaryFile> take_named_files() { return std::move(m_named_files); }

  // Names for pending files, safe to draw from any thread.
  platform::PendingFile::NameSource pending_names();

  // For tests: called with the name once a pending file is complete and durable, just before it
  // is put in place.
  void set_before_commit(std::function<void(const std::string&)> hook) {
    m_before_commit = std::move(hook);
  }

 private:
  struct Examined;
  struct Replacing;
  // Where the old summary is encrypted, the new file is too: what it holds so far moves into an
  // encrypted pending file. False, with the reason in `state`, where none can be had, so that the
  // summary is written in place and stays encrypted.
  Expected<bool, io::Error> keep_encrypted(const platform::File& old, Replacing& state);
  // How a name is looked at: at its group's turn, or again later, when what it holds now was not
  // there for this file.
  enum class Look { at_turn, again };
  // Readies the pending file of a replace: the group's content, the old file's metadata, both on
  // stable storage; or finds that the name cannot be replaced in one step after all (`state`
  // says why).
  enum class Readiness { ready, not_in_one_step };
  Expected<Readiness, io::Error> ready_to_commit(const Examined& now, const EntryList& entries,
                                                 Replacing& state);
  // Readies the pending file and puts it in the name's place: named; or it cannot be in one step
  // after all; or the name changed meanwhile (it appeared, or its file cannot be replaced in one
  // step: `state.commit_error` holds what the commit met) and must be looked at again.
  enum class Replaced { named, not_in_one_step, appeared, busy };
  Expected<Replaced, io::Error> replace(const std::string& name, const EntryList& entries,
                                        Examined& now, Replacing& state);
  // What `name` holds, without opening it; `at_turn`: the identity of the file the name held at
  // its group's turn, if any.
  Examined classify(const std::string& name, Look look,
                    const std::optional<platform::FileIdentity>& at_turn) const;
  // Opens what `examined` found for writing and adds what tells how it may be written: its
  // identity and type, its names, whether it is a file of this run or held, whether it is the
  // file of the turn. Nothing to do for a name that holds nothing to open.
  std::optional<io::Error> open_to_check(const std::string& name, Look look,
                                         const std::optional<platform::FileIdentity>& at_turn,
                                         Examined& examined);
  // classify and open_to_check, when the name is looked at again.
  Expected<Examined, io::Error> look_again(const std::string& name,
                                           const std::optional<platform::FileIdentity>& at_turn);
  // Whether the file with `id` and `link_count` names was written earlier in this run or read as a
  // source, as far as its identity tells.
  std::optional<io::Error> same_file_error(const platform::FileIdentity& id,
                                           std::uint64_t link_count) const;
  Expected<platform::FileIdentity, io::Error> identity_of_name(const std::string& name) const;
  static Expected<platform::FileIdentity, io::Error> identity_of_path(
      const std::filesystem::path& path);
  // `identity_known`: whether the file at the name has an identity that tells; where it has none,
  // the names decide for every name, listed or not.
  std::optional<io::Error> same_name_error(const std::string& name, bool identity_known);
  // The file at the name open for writing, for a write in place: the examined file, opened again
  // for writing where it was opened only to be looked at; nullptr where another file has taken
  // its place meanwhile.
  Expected<platform::File*, io::Error> writable_at(const std::string& name, Examined& now);
  // `content`: the complete summary file that holds the group's bytes where memory does not hold
  // them all. The name counts as written only when every byte of the group reached it.
  std::optional<io::Error> write_in_place(platform::File& file, const std::string& name,
                                          const EntryList& entries, SummaryFile* content);
  // A pending file has just been given `name`.
  std::optional<io::Error> named(const std::string& name, const EntryList& entries,
                                 SummaryFile& file);
  // Whether the directory listed `name` when the writer began, in this spelling or, where the
  // file system ignores letter case, in another.
  bool listed(const std::string& name);
  void finish(const std::string& name, const EntryList& entries, const platform::FileIdentity& id);

  platform::Directory& m_output;
  const SourceRegistry& m_sources;
  platform::Durability& m_durability;
  std::unordered_set<std::string> m_listed_names;  // the output directory's, at the start
  std::unordered_map<platform::FileIdentity, std::string, platform::FileIdentityHash> m_written;
  std::vector<std::string> m_written_without_identity;
  // The names written and the source files directly in the working directory, by their names with
  // letter case folded; made when first needed, which is rare, so that the common path pays
  // nothing for them.
  std::optional<std::unordered_map<std::string, std::string>> m_written_by_folded_name;
  std::optional<std::unordered_map<std::string, std::string>> m_sources_by_folded_name;
  bool m_named = false;                                            // a name was given to a new file
  std::optional<std::unordered_set<std::string>> m_listed_folded;  // made when first needed
  std::vector<SummaryFile> m_named_files;
  PendingNames m_pending_names;
  std::function<void(const std::string&)> m_before_commit;
};

}  // namespace converter::formats::tessaro
