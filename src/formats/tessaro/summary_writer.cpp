// Writing a summary file at its name: the name looked at, the mode chosen, the file put in place
// (summary_writer.h).

#include "formats/tessaro/summary_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/log_target.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/pending_file.h"

namespace converter::formats::tessaro {

namespace {

// How often a name that appears, or cannot be replaced in one step, is looked at again.
constexpr int k_rounds = 4;

io::Error written_earlier_error(const std::string& earlier) {
  return io::Error::custom(io::ErrorKind::AlreadyExists,
                           "the file is the summary file " + earlier +
                               " written earlier in this run; writing it would replace that "
                               "file's entries");
}

io::Error source_error(const std::string& path) {
  return io::Error::custom(io::ErrorKind::AlreadyExists,
                           "the file is the source file " + path +
                               " read in this run; writing it would replace that source");
}

io::Error changed_meanwhile_error() {
  return io::Error::custom(io::ErrorKind::ResourceBusy,
                           "another file kept taking the place of the file at the name while it "
                           "was looked at");
}

io::Error several_names_error() {
  return io::Error::custom(io::ErrorKind::AlreadyExists,
                           "the file has more than one name and the file system does not tell "
                           "which file it is; it may be a source file read in this run");
}

io::Error unknown_link_error() {
  return io::Error::custom(io::ErrorKind::AlreadyExists,
                           "the name is a link and the file system does not tell which file it "
                           "leads to; it may be a source file read in this run");
}

// A directory that takes no new file: what it holds can still be written where it is.
bool refuses_new_files(const io::Error& error) noexcept {
  return error.kind() == io::ErrorKind::PermissionDenied;
}

}  // namespace

platform::PendingFile::NameSource SummaryWriter::pending_names() {
  return m_pending_names.source();
}

// What a summary name holds when it is looked at.
struct SummaryWriter::Examined {
  NameFacts facts;
  bool exists = false;                             // the notice "File already exists" applies
  std::optional<platform::File> file;              // the file at the name
  bool writable = false;                           // `file` is open for writing
  std::optional<platform::FileIdentity> identity;  // of `file`
  std::optional<io::Error> refusal;                // why it must not be written
};

SummaryWriter::SummaryWriter(platform::Directory& output, const SourceRegistry& sources,
                             platform::Durability& durability, const PendingNames* own)
    : m_output(output), m_sources(sources), m_durability(durability) {
  while (auto entry = output.next()) {
    if (!*entry) break;
    std::string name = platform::name_to_text(entry->value().name);
    const platform::EntryType type = entry->value().type;
    // A file of this run's is held against removal all the same; not opening it saves a call
    // into the system for each (a round trip on a share).
    if (type != platform::EntryType::directory && type != platform::EntryType::symlink &&
        is_pending_file_name(name) && !(own != nullptr && own->gave(name))) {
      platform::remove_abandoned_pending_file(output, name);
    }
    m_listed_names.insert(std::move(name));
  }
}

std::optional<io::Error> SummaryWriter::same_file_error(const platform::FileIdentity& id,
                                                        std::uint64_t link_count) const {
  if (!id.known) return std::nullopt;  // the names tell instead
  // A file with one name whose identity was a written summary's or a source's, when that name or
  // path no longer holds that identity, is another file that the system numbered alike once the
  // first was gone (another run replaced the summary, a sync client took the source away).
  // Where the name cannot be looked at for another reason (held, say), the identity stands.
  auto stale = [&](const Expected<platform::FileIdentity, io::Error>& now) {
    if (link_count != 1) return false;
    return now ? *now != id : now.error().kind() == io::ErrorKind::NotFound;
  };
  if (auto earlier = m_written.find(id); earlier != m_written.end()) {
    if (stale(identity_of_name(earlier->second))) return std::nullopt;
    return written_earlier_error(earlier->second);
  }
  if (const std::filesystem::path* source = m_sources.find(id)) {
    if (stale(identity_of_path(*source))) return std::nullopt;
    return source_error(platform::name_to_text(source->native()));
  }
  return std::nullopt;
}

Expected<platform::FileIdentity, io::Error> SummaryWriter::identity_of_name(
    const std::string& name) const {
  auto file = m_output.open_file(platform::path_from_utf8(name).native());
  if (!file) return std::move(file.error());
  return platform::identity(*file);
}

Expected<platform::FileIdentity, io::Error> SummaryWriter::identity_of_path(
    const std::filesystem::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::move(file.error());
  return platform::identity(*file);
}

std::optional<io::Error> SummaryWriter::same_name_error(const std::string& name,
                                                        bool identity_known) {
  // A name the directory listed is that file, which begins with the summary prefix and so was
  // never read as a source; whether it was written earlier in this run its identity tells, where
  // it has one.
  if (identity_known && m_listed_names.contains(name)) return std::nullopt;
  // The file opened under a spelling that the directory did not list: it was made meanwhile (by
  // this run, say), or the file system has matched another spelling, ignoring letter case. Its
  // identity may differ from the one seen before (some file systems number each spelling on its
  // own), so the names tell.
  const std::string folded = fold_case(name);
  if (!m_written_by_folded_name) {
    m_written_by_folded_name.emplace();
    for (const auto& [id, written] : m_written) {
      m_written_by_folded_name->emplace(fold_case(written), written);
    }
    for (const std::string& written : m_written_without_identity) {
      m_written_by_folded_name->emplace(fold_case(written), written);
    }
  }
  if (auto earlier = m_written_by_folded_name->find(folded);
      earlier != m_written_by_folded_name->end()) {
    return written_earlier_error(earlier->second);
  }
  if (!m_sources_by_folded_name) {
    m_sources_by_folded_name.emplace();
    m_sources.for_each_in_working_directory([&](const std::filesystem::path& path) {
      m_sources_by_folded_name->emplace(fold_case(platform::name_to_text(path.filename().native())),
                                        platform::name_to_text(path.native()));
    });
  }
  if (auto source = m_sources_by_folded_name->find(folded);
      source != m_sources_by_folded_name->end()) {
    return source_error(source->second);
  }
  return std::nullopt;
}

SummaryWriter::Examined SummaryWriter::classify(
    const std::string& name, Look look,
    const std::optional<platform::FileIdentity>& at_turn) const {
  using platform::EntryType;
  Examined result;
  const EntryType type = m_output.type_of(name);
  const bool link = type == EntryType::symlink;
  result.facts.type = type;
  result.exists = (type != EntryType::missing && !link) ||
                  (link && m_output.type_following_links(name).has_value());
  if (link && look == Look::again) {
    // Not there for this file: the link itself is replaced; what it leads to is never opened.
    result.facts.not_as_at_turn = true;
    return result;
  }
  result.facts.not_as_at_turn = look == Look::again && (result.exists || at_turn.has_value());
  if (type == EntryType::directory || type == EntryType::fifo_or_socket) {
    // Never opened: a FIFO could wait for a reader.
    result.refusal = m_output.not_writable_error(name);
  }
  return result;
}

std::optional<io::Error> SummaryWriter::open_to_check(
    const std::string& name, Look look, const std::optional<platform::FileIdentity>& at_turn,
    Examined& examined) {
  using platform::EntryType;
  NameFacts& facts = examined.facts;
  const bool link = facts.type == EntryType::symlink;
  if (facts.type == EntryType::missing || examined.refusal || (link && look == Look::again)) {
    return std::nullopt;  // nothing there to open
  }
  // Everything that stops a write is found before anything is written: an existing file must
  // open to be examined (a link to nothing yet has its file created through it), and must not be
  // a file of this run.
  auto file = examined.exists ? m_output.open_to_examine(name) : m_output.open_for_writing(name);
  if (!file) return std::move(file.error());
  examined.writable = !examined.exists;
  auto status = platform::status(*file);
  if (!status) return std::move(status.error());
  examined.refusal = same_file_error(status->identity, status->link_count);
  if (!examined.refusal) examined.refusal = same_name_error(name, status->identity.known);
  if (!link) facts.type = status->type;
  facts.link_count = status->link_count;
  facts.identity_unknown = !status->identity.known;
  facts.read_or_written = examined.refusal.has_value();
  facts.held_without_delete_sharing =
      facts.type == EntryType::regular && m_output.held_without_delete_sharing(name);
  if (look == Look::again) {
    const bool same = at_turn && at_turn->known && *at_turn == status->identity;
    facts.not_as_at_turn = !same;
  }
  examined.identity = status->identity;
  examined.file = std::move(file.value());
  return std::nullopt;
}

Expected<SummaryWriter::Examined, io::Error> SummaryWriter::look_again(
    const std::string& name, const std::optional<platform::FileIdentity>& at_turn) {
  Examined examined = classify(name, Look::again, at_turn);
  if (auto error = open_to_check(name, Look::again, at_turn, examined)) return *error;
  return examined;
}

// What a replace has got so far, kept from one round to the next.
struct SummaryWriter::Replacing {
  SummaryFile file;
  std::optional<io::Error> replace_error;  // why a one-step replace cannot be had
  std::optional<io::Error> commit_error;   // of the last commit, when the name changed meanwhile
};

Expected<bool, io::Error> SummaryWriter::keep_encrypted(const platform::File& old,
                                                        Replacing& state) {
  SummaryFile& file = state.file;
  auto old_encrypted = platform::is_encrypted(old);
  if (!old_encrypted) return std::move(old_encrypted.error());
  if (!*old_encrypted) return true;
  auto new_encrypted = platform::is_encrypted(file.pending().file());
  if (!new_encrypted) return std::move(new_encrypted.error());
  if (*new_encrypted) return true;
  auto replacement = platform::PendingFile::create(m_output, pending_names(),
                                                   platform::PendingFile::Encryption::encrypted);
  if (!replacement) {
    if (!encryption_refusal_means_in_place(replacement.error())) {
      return std::move(replacement.error());
    }
    state.replace_error = std::move(replacement.error());
    return false;
  }
  if (auto error = file.move_to(std::move(replacement.value()))) return std::move(*error);
  return true;
}

Expected<SummaryWriter::Readiness, io::Error> SummaryWriter::ready_to_commit(
    const Examined& now, const EntryList& entries, Replacing& state) {
  SummaryFile& file = state.file;
  if (!file.has_file()) {
    // From the descriptors set aside for the turns.
    auto created = SummaryFile::create(m_output, pending_names());
    if (!created) {
      if (!refuses_new_files(created.error())) return std::move(created.error());
      state.replace_error = std::move(created.error());
      return Readiness::not_in_one_step;
    }
    file = std::move(created.value());
  }
  if (now.file) {
    auto encrypted = keep_encrypted(*now.file, state);
    if (!encrypted) return std::move(encrypted.error());
    if (!*encrypted) return Readiness::not_in_one_step;
    auto changed = platform::copy_metadata(*now.file, file.pending().file());
    if (!changed) {
      if (!metadata_refusal_means_in_place(changed.error())) return std::move(changed.error());
      state.replace_error = std::move(changed.error());
      return Readiness::not_in_one_step;
    }
    if (*changed) file.changed_after_flush();  // what it keeps must be stored before its name
  }
  if (auto error = file.complete(entries)) return *error;
  if (file.state() != SummaryFile::State::durable) {
    if (auto error = m_durability.flush_file(file.pending().file())) return *error;
    file.made_durable();
  }
  return Readiness::ready;
}

bool SummaryWriter::listed(const std::string& name) {
  if (m_listed_names.contains(name)) return true;
  if (!m_listed_folded) {
    m_listed_folded.emplace();
    for (const std::string& each : m_listed_names) m_listed_folded->insert(fold_case(each));
  }
  return m_listed_folded->contains(fold_case(name));
}

std::optional<io::Error> SummaryWriter::write(const std::string& name, const EntryList& entries,
                                              SummaryFile file) {
  if (file.state() == SummaryFile::State::failed) return file.failure();
  if (entries.written_out_bytes() > 0 && !file.has_file()) {
    return SummaryFile::lost_entries_error(entries);
  }
  // A name that the directory did not list is most likely still missing: the complete, durable
  // file is given it at once, which changes nothing where the name exists after all.
  const bool in_listing = m_listed_names.contains(name);
  if (file.state() == SummaryFile::State::durable && file.holds_all(entries) && !m_before_commit &&
      !in_listing) {
    auto error = file.pending().commit_new(name);
    if (!error) return named(name, entries, file);
    if (error->kind() != io::ErrorKind::AlreadyExists) return error;
  }
  // What the name holds at its turn, the notice where it exists, then the checks. What a name that
  // was not listed holds was not there for this file: it is looked at as when it changed after
  // the turn.
  const bool unlisted = !in_listing && !listed(name);
  const Look look = unlisted ? Look::again : Look::at_turn;
  Examined examined = classify(name, look, std::nullopt);
  if (examined.exists) log::info(k_log_target, "    File already exists, overwriting it");
  if (auto error = open_to_check(name, look, std::nullopt, examined)) return error;
  const std::optional<platform::FileIdentity> at_turn = unlisted ? std::nullopt : examined.identity;
  Replacing state;
  state.file = std::move(file);
  // Choose from what the name holds, act, and where the name changed meanwhile, look again.
  for (int round = 1;; ++round) {
    Examined& now = examined;
    bool changed = false;  // another file took the examined one's place
    switch (choose_write_mode(now.facts)) {
      case WriteMode::refuse:
        if (now.refusal) return std::move(*now.refusal);
        if (state.replace_error) return std::move(*state.replace_error);
        if (now.facts.identity_unknown && now.facts.type == platform::EntryType::symlink) {
          return unknown_link_error();
        }
        if (now.facts.identity_unknown && now.facts.link_count > 1) return several_names_error();
        // Reached when another program changed the name between its look and its open: a
        // directory now where classify saw a file (POSIX opens a directory to examine it), or a
        // file whose identity tells nothing removed after it was opened (no name left).
        return io::Error::custom(io::ErrorKind::InvalidInput, "not a regular file");
      case WriteMode::in_place: {
        // Opened for writing only now that it is to be written, and only if it is still the file
        // that was examined.
        auto target = writable_at(name, now);
        if (!target) return std::move(target.error());
        if (*target == nullptr) {
          changed = true;
          break;
        }
        // Entries written out are only in the summary file: copied from there, once it has them
        // all.
        if (entries.written_out_bytes() == 0) {
          return write_in_place(**target, name, entries, nullptr);
        }
        if (auto error = state.file.complete(entries)) return error;
        return write_in_place(**target, name, entries, &state.file);
      }
      case WriteMode::replace: break;
    }
    if (changed) {
      if (round == k_rounds) return changed_meanwhile_error();
      auto again = look_again(name, at_turn);
      if (!again) return std::move(again.error());
      examined = std::move(*again);
      continue;
    }
    auto replaced = replace(name, entries, now, state);
    if (!replaced) return std::move(replaced.error());
    switch (*replaced) {
      case Replaced::named: return named(name, entries, state.file);
      case Replaced::not_in_one_step:
        now.facts.replace_impossible = true;  // in place after all, or refused
        continue;
      case Replaced::appeared:
      case Replaced::busy: break;
    }
    if (round == k_rounds) return std::move(*state.commit_error);
    // The name has come into being meanwhile, or its file cannot be replaced in one step: it is
    // looked at again, with every check.
    auto again = look_again(name, at_turn);
    if (!again) return std::move(again.error());
    examined = std::move(*again);
    if (*replaced == Replaced::busy) {
      examined.facts.replace_impossible = true;
      state.replace_error = std::move(state.commit_error);
    }
  }
}

Expected<platform::File*, io::Error> SummaryWriter::writable_at(const std::string& name,
                                                                Examined& now) {
  if (now.writable) return &*now.file;
  auto opened = m_output.open_existing_for_writing(name);
  if (!opened) return std::move(opened.error());
  auto id = platform::identity(*opened);
  if (!id) return std::move(id.error());
  // Where identities tell nothing, the names decide, as they did when it was examined.
  const bool told = now.identity && now.identity->known && id->known;
  if (told && *id != *now.identity) return nullptr;
  now.file = std::move(opened.value());
  now.writable = true;
  return &*now.file;
}

Expected<SummaryWriter::Replaced, io::Error> SummaryWriter::replace(const std::string& name,
                                                                    const EntryList& entries,
                                                                    Examined& now,
                                                                    Replacing& state) {
  auto ready = ready_to_commit(now, entries, state);
  if (!ready) return std::move(ready.error());
  if (*ready == Readiness::not_in_one_step) return Replaced::not_in_one_step;
  if (m_before_commit) m_before_commit(name);
  const bool existed = now.facts.type != platform::EntryType::missing;
  now.file.reset();  // Windows replaces no file that is open, by this program either
  platform::PendingFile& pending = state.file.pending();
  auto error = existed ? pending.commit_replacing(name) : pending.commit_new(name);
  if (!error) return Replaced::named;
  const bool appeared = !existed && error->kind() == io::ErrorKind::AlreadyExists;
  const bool busy = existed && error->kind() == io::ErrorKind::ResourceBusy;
  if (!appeared && !busy) return std::move(*error);
  state.commit_error = std::move(error);
  return appeared ? Replaced::appeared : Replaced::busy;
}

std::optional<io::Error> SummaryWriter::write_in_place(platform::File& file,
                                                       const std::string& name,
                                                       const EntryList& entries,
                                                       SummaryFile* content) {
  auto id = platform::identity(file);
  if (!id) return std::move(id.error());
  if (auto error = platform::truncate(file)) return error;
  std::uint64_t written = 0;
  std::uint64_t whole = 0;
  auto failed = content != nullptr
                    ? copy_whole_lines(content->pending().file(), file, written, whole)
                    : write_group(file, entries.stored(), written);
  const std::uint64_t expected = content != nullptr ? content->bytes() : entries.byte_size();
  if (!failed && written != expected) {
    failed = io::Error::custom(io::ErrorKind::InvalidData,
                               "the summary file took " + std::to_string(written) + " of the " +
                                   std::to_string(expected) + " bytes of its group");
  }
  if (failed) {
    // Never a torn line: the file keeps the whole lines that reached it.
    if (content == nullptr) whole = whole_lines_within(entries, std::min(written, expected));
    (void)platform::set_length(file, whole);
    return failed;
  }
  if (auto error = m_durability.flush_file(file)) return error;
  // Some file systems (NFS, say) report a failed write only when the file is closed.
  if (auto error = platform::close_checked(file)) return error;
  finish(name, entries, *id);
  return std::nullopt;
}

std::optional<io::Error> SummaryWriter::named(const std::string& name, const EntryList& entries,
                                              SummaryFile& file) {
  m_named = true;
  file.named();
  auto id = file.pending().identity_once_named();
  if (!id) return std::move(id.error());
  finish(name, entries, *id);
  // Closed on another thread (take_named_files) where an open file keeps nobody out and it holds
  // a descriptor of its own; one the turn set aside is needed again by the next turn.
  if (platform::PendingFile::may_stay_open() && file.holds_lease()) {
    m_named_files.push_back(std::move(file));
  }
  return std::nullopt;
}

void SummaryWriter::finish(const std::string& name, const EntryList& entries,
                           const platform::FileIdentity& id) {
  log::info(k_log_target, "    Wrote {} entries", entry_count(entries));
  if (id.known) {
    m_written.emplace(id, name);
  } else {
    m_written_without_identity.push_back(name);
  }
  if (m_written_by_folded_name) m_written_by_folded_name->emplace(fold_case(name), name);
}

std::optional<io::Error> SummaryWriter::flush_names() {
  if (!m_named) return std::nullopt;
  return m_durability.flush_names(m_output, pending_names());
}

}  // namespace converter::formats::tessaro
