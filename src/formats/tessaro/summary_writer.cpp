#include "formats/tessaro/summary_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "formats/log.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/group_streams.h"
#include "formats/tessaro/write_ahead.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

constexpr std::string_view k_pending_suffix = ".tessaro-tmp";
constexpr std::size_t k_token_digits = 16;
// How often a name that appears, or cannot be replaced in one step, is looked at again.
constexpr int k_rounds = 4;
// Descriptors a batch leaves free when the process runs out of them.
constexpr std::size_t k_spare_descriptors = 3;

// The length of the longest beginning of the group's bytes, at most `limit` long, that ends with a
// whole line.
std::uint64_t whole_lines_within(const EntryList& entries, std::uint64_t limit) {
  std::uint64_t offset = 0;
  std::uint64_t whole = 0;
  entries.for_each_block([&](std::string_view block) {
    if (offset >= limit) return;
    if (offset + block.size() <= limit) {
      whole = offset + block.size();  // every block ends with a line end
    } else {
      std::size_t end = block.rfind('\n', static_cast<std::size_t>(limit - offset - 1));
      if (end != std::string_view::npos) whole = offset + end + 1;
    }
    offset += block.size();
  });
  return whole;
}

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

// A directory that takes no new file: what it holds can still be written where it is.
bool refuses_new_files(const io::Error& error) noexcept {
  return error.kind() == io::ErrorKind::PermissionDenied;
}

// Copies every byte of `from` into `to`; `written` receives the bytes that reached `to`, `whole`
// how many of them end with a whole line.
std::optional<io::Error> copy_whole_lines(platform::File& from, platform::File& to,
                                          std::uint64_t& written, std::uint64_t& whole) {
  constexpr std::size_t k_piece = std::size_t{256} << 10;
  std::unique_ptr<char[]> buffer(new char[k_piece]);
  for (;;) {
    auto got = platform::read_at(from, written, buffer.get(), k_piece);
    if (!got) return std::move(got.error());
    if (*got == 0) return std::nullopt;
    std::uint64_t n = 0;
    auto error = platform::write_all(to, std::string_view(buffer.get(), *got), &n);
    std::string_view reached(buffer.get(), static_cast<std::size_t>(n));
    if (std::size_t end = reached.rfind('\n'); end != std::string_view::npos) {
      whole = written + end + 1;
    }
    written += n;
    if (error) return error;
  }
}

}  // namespace

std::string summary_file_name(const GroupKey& key, const std::optional<std::string>& extension) {
  std::string name(k_summary_prefix);
  name += '_';
  name += key.mandantennummer;
  name += '_';
  name += key.abrechnungszeitraum;
  name += '.';
  name += extension ? std::string_view(*extension) : k_default_extension;
  return name;
}

platform::PendingFile::NameSource SummaryWriter::pending_names() {
  return m_pending_names.source();
}

std::string pending_file_name(std::uint64_t token) {
  std::string name(k_summary_prefix);
  name += '.';
  for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(token >> shift) & 0xF];
  name += k_pending_suffix;
  return name;
}

bool is_pending_file_name(std::string_view name) noexcept {
  if (name.size() != k_summary_prefix.size() + 1 + k_token_digits + k_pending_suffix.size() ||
      !name.starts_with(k_summary_prefix) || name[k_summary_prefix.size()] != '.' ||
      !name.ends_with(k_pending_suffix)) {
    return false;
  }
  std::string_view token = name.substr(k_summary_prefix.size() + 1, k_token_digits);
  return token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a summary name holds when it is looked at.
struct SummaryWriter::Examined {
  Target target;
  bool exists = false;                             // the notice "File already exists" applies
  std::optional<platform::File> file;              // the file at the name, open for writing
  std::optional<platform::FileIdentity> identity;  // of `file`
  std::optional<io::Error> refusal;                // why it must not be written
};

SummaryWriter::SummaryWriter(const SourceRegistry& sources, platform::Durability& durability)
    : m_sources(sources), m_durability(durability) {
  auto directory = platform::Directory::open(".");
  if (!directory) return;
  while (auto entry = directory->next()) {
    if (!*entry) break;
    std::string name = platform::name_to_text(entry->value().name);
    if (entry->value().type == platform::EntryType::other && is_pending_file_name(name)) {
      platform::remove_abandoned_pending_file(name);
    }
    m_listed_names.insert(std::move(name));
  }
}

std::optional<io::Error> SummaryWriter::same_file_error(const platform::FileIdentity& id) const {
  if (!id.known) return std::nullopt;  // the names tell instead
  if (auto earlier = m_written.find(id); earlier != m_written.end()) {
    return written_earlier_error(earlier->second);
  }
  if (const std::filesystem::path* source = m_sources.find(id)) {
    return source_error(platform::name_to_text(source->native()));
  }
  return std::nullopt;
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
    m_sources.for_each_path([&](const std::filesystem::path& path) {
      if (path.parent_path() == ".") {
        m_sources_by_folded_name->emplace(
            fold_case(platform::name_to_text(path.filename().native())),
            platform::name_to_text(path.native()));
      }
    });
  }
  if (auto source = m_sources_by_folded_name->find(folded);
      source != m_sources_by_folded_name->end()) {
    return source_error(source->second);
  }
  return std::nullopt;
}

Expected<SummaryWriter::Examined, io::Error> SummaryWriter::examine(
    const std::string& name, Look look, const std::optional<platform::FileIdentity>& at_turn) {
  using Kind = Target::Kind;
  Examined result;
  const std::filesystem::path path = platform::in_working_directory(name);
  const platform::EntryType kind = platform::name_kind(path);
  const bool link = kind == platform::EntryType::symlink;
  if (link && look == Look::again) {
    // Made while the file was written: the link itself is replaced; what it leads to is never
    // opened.
    result.target.kind = Kind::link;
    result.target.not_as_at_turn = true;
    return result;
  }
  result.exists =
      kind == platform::EntryType::other || (link && platform::query_metadata(path).has_value());
  if (result.exists && look == Look::at_turn) {
    log::info(log::Target::tessaro, "    File already exists, overwriting it");
  }
  result.target.not_as_at_turn = look == Look::again && (result.exists || at_turn.has_value());
  if (!result.exists && !link) return result;
  // Everything that stops a write is found before anything is written: an existing file must
  // open for writing (a link to nothing yet is created through it), and must not be a file of
  // this run.
  auto file =
      result.exists ? platform::open_existing_for_writing(path) : platform::open_for_writing(path);
  if (!file) return std::move(file.error());
  auto status = platform::status(*file);
  if (!status) return std::move(status.error());
  result.refusal = same_file_error(status->identity);
  if (!result.refusal) result.refusal = same_name_error(name, status->identity.known);
  result.target.kind = link ? Kind::link : status->regular ? Kind::regular : Kind::device;
  result.target.link_count = status->link_count;
  result.target.read_or_written = result.refusal.has_value();
  result.target.held_without_delete_sharing =
      result.target.kind == Kind::regular && platform::held_without_delete_sharing(path);
  if (look == Look::again) {
    const bool same = at_turn && at_turn->known && *at_turn == status->identity;
    result.target.not_as_at_turn = !same;
  }
  result.identity = status->identity;
  result.file = std::move(file.value());
  return result;
}

// What a replace has got so far, kept from one round to the next.
struct SummaryWriter::Replacing {
  std::optional<platform::PendingFile> pending;
  bool content_written = false;
  bool durable = false;                    // content and metadata on stable storage
  std::optional<io::Error> replace_error;  // why a one-step replace cannot be had
};

Expected<bool, io::Error> SummaryWriter::ready_to_commit(Examined& now, const EntryList& entries,
                                                         Replacing& state) {
  if (!state.pending) {
    auto created = platform::PendingFile::create(pending_names());
    if (!created) {
      if (!refuses_new_files(created.error())) return std::move(created.error());
      state.replace_error = std::move(created.error());
      now.target.replace_impossible = true;
      return false;
    }
    state.pending.emplace(std::move(created.value()));
  }
  if (now.file) {
    auto changed = platform::copy_metadata(*now.file, state.pending->file());
    if (!changed) {
      state.replace_error = std::move(changed.error());
      now.target.replace_impossible = true;
      return false;
    }
    if (*changed) state.durable = false;  // the metadata it keeps must be stored before its name
  }
  if (!state.content_written) {
    std::uint64_t written = 0;
    if (auto error = write_group(state.pending->file(), entries, written)) return *error;
    state.content_written = true;
  }
  if (!state.durable) {
    if (auto error = m_durability.flush_file(state.pending->file())) return *error;
    state.durable = true;
  }
  return true;
}

std::optional<io::Error> SummaryWriter::write(const std::string& name, const EntryList& entries,
                                              std::optional<platform::PendingFile> prepared,
                                              bool prepared_durable) {
  // A name that the directory did not list is most likely still missing: the complete, durable
  // file is given it at once, which changes nothing where the name exists after all; such a name
  // is then looked at as at its turn, with every check.
  if (prepared && prepared_durable && !m_before_commit && !m_listed_names.contains(name)) {
    auto error = prepared->commit_new(name);
    if (!error) return named(name, entries, *prepared);
    if (error->kind() != io::ErrorKind::AlreadyExists) return error;
  }
  auto examined = examine(name, Look::at_turn, std::nullopt);
  if (!examined) return std::move(examined.error());
  const std::optional<platform::FileIdentity> at_turn = examined->identity;
  Replacing state;
  if (prepared) {
    state.pending.emplace(std::move(*prepared));
    state.content_written = true;
    state.durable = prepared_durable;
  }
  // Entries written out while reading are only in the pending file.
  const bool in_file_only = entries.written_out_bytes() > 0 && state.pending;
  for (int round = 1;; ++round) {
    Examined& now = *examined;
    switch (choose_write_mode(now.target)) {
      case WriteMode::refuse:
        if (now.refusal) return std::move(*now.refusal);
        if (state.replace_error) return std::move(*state.replace_error);
        return io::Error::custom(io::ErrorKind::InvalidInput, "not a regular file");
      case WriteMode::in_place:
        return write_in_place(*now.file, name, entries,
                              in_file_only ? &state.pending->file() : nullptr);
      case WriteMode::replace: break;
    }
    auto ready = ready_to_commit(now, entries, state);
    if (!ready) return std::move(ready.error());
    if (!*ready) continue;  // in place after all
    if (m_before_commit) m_before_commit(name);
    const bool existed = now.target.kind != Target::Kind::missing;
    now.file.reset();  // Windows replaces no file that is open, by this program either
    auto error = existed ? state.pending->commit_replacing(name) : state.pending->commit_new(name);
    if (!error) return named(name, entries, *state.pending);
    const bool appeared = !existed && error->kind() == io::ErrorKind::AlreadyExists;
    const bool busy = existed && error->kind() == io::ErrorKind::ResourceBusy;
    if (round == k_rounds || !(appeared || busy)) return error;
    // The name has come into being meanwhile, or its file cannot be replaced in one step: it is
    // looked at again, with every check.
    auto again = examine(name, Look::again, at_turn);
    if (!again) return std::move(again.error());
    examined = std::move(again);
    if (busy) {
      examined->target.replace_impossible = true;
      state.replace_error = std::move(error);
    }
  }
}

std::optional<io::Error> SummaryWriter::write_in_place(platform::File& file,
                                                       const std::string& name,
                                                       const EntryList& entries,
                                                       platform::File* content) {
  auto id = platform::identity(file);
  if (!id) return std::move(id.error());
  if (auto error = platform::truncate(file)) return error;
  std::uint64_t written = 0;
  std::uint64_t whole = 0;
  auto failed = content != nullptr ? copy_whole_lines(*content, file, written, whole)
                                   : write_group(file, entries, written);
  if (failed) {
    // Never a torn line: the file keeps the whole lines that reached it.
    if (content == nullptr) whole = whole_lines_within(entries, written);
    (void)platform::set_length(file, whole);
    return failed;
  }
  if (auto error = m_durability.flush_file(file)) return error;
  file.close();
  finish(name, entries, *id);
  return std::nullopt;
}

std::optional<io::Error> SummaryWriter::named(const std::string& name, const EntryList& entries,
                                              platform::PendingFile& file) {
  m_named = true;
  auto id = file.identity_once_named();
  if (!id) return std::move(id.error());
  finish(name, entries, *id);
  // Closed on another thread (take_named_files) where an open file keeps nobody out.
  if (platform::PendingFile::may_stay_open()) m_named_files.push_back(std::move(file));
  return std::nullopt;
}

void SummaryWriter::finish(const std::string& name, const EntryList& entries,
                           const platform::FileIdentity& id) {
  log::info(log::Target::tessaro, "    Wrote {} entries", entry_count(entries));
  if (id.known) {
    m_written.emplace(id, name);
  } else {
    m_written_without_identity.push_back(name);
  }
  if (m_written_by_folded_name) m_written_by_folded_name->emplace(fold_case(name), name);
}

std::optional<io::Error> SummaryWriter::flush_names() {
  if (!m_named) return std::nullopt;
  return m_durability.flush_names(pending_names());
}

namespace {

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
Batch prepare_batch(const std::deque<Collector::Group>& groups, std::size_t first,
                    const std::optional<std::string>& extension, WriteAhead& ahead,
                    const platform::PendingFile::NameSource& names, BatchLimits& limits,
                    GroupStreams* streams) {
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
      auto written = write_pending_file(group.entries, names);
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

std::optional<ReadError> write_files(const Collector& collector, const SourceRegistry& sources,
                                     const std::optional<std::string>& extension,
                                     platform::Durability& durability, BatchLimits limits,
                                     GroupStreams* streams) {
  log::info(log::Target::tessaro, "#### Writing files:");
  if (collector.group_count() == 0) {
    log::info(log::Target::tessaro, "    No files written, no entries found");
    return std::nullopt;
  }
  // Two batches are open at once: one being made durable, the next being written.
  const std::size_t open_at_most =
      platform::allow_open_files(2 * limits.files + k_reserved_descriptors);
  // The files of groups written out while reading are open already.
  const std::size_t taken = k_reserved_descriptors + (streams ? streams->open_files() : 0);
  limits.files = std::clamp<std::size_t>(open_at_most > taken ? (open_at_most - taken) / 2 : 1, 1,
                                         limits.files);
  const std::deque<Collector::Group>& groups = collector.groups();
  SummaryWriter writer(sources, durability);
  WriteAhead ahead(groups, writer.pending_names());
  const platform::PendingFile::NameSource names = writer.pending_names();
  Batch current = prepare_batch(groups, 0, extension, ahead, names, limits, streams);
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
        return prepare_batch(groups, first, extension, ahead, names, limits, streams);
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
