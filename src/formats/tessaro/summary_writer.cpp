#include "formats/tessaro/summary_writer.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "formats/log.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

constexpr std::string_view k_prefix = "Zusammenfassung";
constexpr std::string_view k_default_extension = "txt";
// A summary file is written under its name with this suffix, then put in place in one step. The
// name begins with the prefix and does not end in ".txt", so it is never read as a source.
constexpr std::string_view k_temporary_suffix = ".tessaro-tmp";
constexpr std::size_t k_write_buffer_size = std::size_t{64} << 10;

// Collects small pieces into large writes; a piece at least as large as the buffer goes straight
// to the file. Counts the bytes that reached the file.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::File& file)
      : m_file(file), m_buffer(new char[k_write_buffer_size]) {}

  std::optional<io::Error> write(std::string_view data) {
    if (m_used + data.size() > k_write_buffer_size) {
      if (auto error = flush()) return error;
    }
    if (data.size() >= k_write_buffer_size) return write_through(data);
    std::memcpy(m_buffer.get() + m_used, data.data(), data.size());
    m_used += data.size();
    return std::nullopt;
  }

  std::optional<io::Error> flush() {
    std::string_view pending(m_buffer.get(), m_used);
    m_used = 0;
    if (pending.empty()) return std::nullopt;
    return write_through(pending);
  }

  std::uint64_t written() const noexcept { return m_written; }

 private:
  std::optional<io::Error> write_through(std::string_view data) {
    std::uint64_t n = 0;
    auto error = platform::write_all(m_file, data, &n);
    m_written += n;
    return error;
  }

  platform::File& m_file;
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_used = 0;
  std::uint64_t m_written = 0;
};

// The files written so far in this run, by identity, with the names they were written under.
using WrittenFiles =
    std::unordered_map<platform::FileIdentity, std::string, platform::FileIdentityHash>;

// Writes the group's lines; `written` receives the number of bytes that reached the file.
std::optional<io::Error> write_group(platform::File& file, const EntryList& entries,
                                     std::uint64_t& written) {
  BufferedWriter writer(file);
  std::optional<io::Error> error;
  entries.for_each_block([&](std::string_view block) {
    if (!error) error = writer.write(block);
  });
  if (!error) error = writer.flush();
  written = writer.written();
  return error;
}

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

// Refuses a file that this run must not replace: a source file, or a summary file written earlier.
std::optional<io::Error> same_file_error(const platform::FileIdentity& id,
                                         const Collector& collector, const WrittenFiles& written) {
  if (auto earlier = written.find(id); earlier != written.end()) {
    return io::Error::custom(
        io::ErrorKind::AlreadyExists,
        "the file is the summary file " + earlier->second +
            " written earlier in this run; writing it would replace that file's entries");
  }
  if (const std::filesystem::path* source = collector.source_at(id)) {
    return io::Error::custom(io::ErrorKind::AlreadyExists,
                             "the file is the source file " + platform::name_to_text(*source) +
                                 " read in this run; writing it would replace that source");
  }
  return std::nullopt;
}

class SummaryWriter {
 public:
  explicit SummaryWriter(const Collector& collector) : m_collector(collector) {}

  // One group into the file `name`: the file is complete under its name, or the run ends with the
  // error and the name is as it was (written in place: holds only whole lines).
  std::optional<io::Error> write(const std::string& name, const EntryList& entries) {
    const std::filesystem::path path = platform::in_working_directory(name);
    const platform::NameKind kind = platform::name_kind(path);
    const bool link = kind == platform::NameKind::link;
    const bool exists =
        kind == platform::NameKind::other || (link && platform::query_metadata(path).has_value());
    if (exists) log::info(log::Target::tessaro, "    File already exists, overwriting it");
    if (!exists && !link) return write_new_file(path, name, entries, std::nullopt);

    // Everything that stops a write is found before anything is written.
    std::optional<platform::FileStatus> status;
    auto file = open_checked(path, exists, &status);
    if (!file) return std::move(file.error());
    // A link was put there on purpose, and the other names of a file with several must keep
    // seeing it: these are written where they are, as is a device.
    if (link || !status || !status->regular || status->link_count != 1) {
      return write_in_place(*file, name, entries);
    }
    return write_new_file(path, name, entries, std::move(file.value()));
  }

 private:
  // The file at `path`, open for writing and checked: never a source file or a summary file of
  // this run. `exists` false: a link to nothing yet, which is then created. `status`, when given,
  // receives the file's status where it can be had.
  Expected<platform::File, io::Error> open_checked(
      const std::filesystem::path& path, bool exists,
      std::optional<platform::FileStatus>* status = nullptr) {
    auto file =
        exists ? platform::open_existing_for_writing(path) : platform::open_for_writing(path);
    if (!file) return file;
    if (auto known = platform::status(*file)) {
      if (auto error = same_file_error(known->identity, m_collector, m_written)) {
        return std::move(*error);
      }
      if (status != nullptr) *status = *known;
    }
    return file;
  }

  // Writes a new file beside `path` and puts it in its place; `existing` is the file there now.
  std::optional<io::Error> write_new_file(const std::filesystem::path& path,
                                          const std::string& name, const EntryList& entries,
                                          std::optional<platform::File> existing) {
    if (!existing) {
      // Where the system offers files without a name, a new summary file gets its name only once
      // it is complete: nothing is left behind, whenever the run stops.
      if (auto unnamed = platform::create_unnamed_for_writing()) {
        std::uint64_t written = 0;
        if (auto error = write_group(*unnamed, entries, written)) return error;
        if (!platform::link_unnamed(*unnamed, path)) {
          finish(name, entries, platform::identity(*unnamed));
          return std::nullopt;
        }
        // The name has come into being meanwhile, or no link can be made: as below.
      }
    }
    const std::filesystem::path temporary =
        platform::in_working_directory(name + std::string(k_temporary_suffix));
    auto created = platform::create_new_for_writing(temporary);
    if (!created && created.error().kind() == io::ErrorKind::AlreadyExists) {
      (void)platform::remove_file(temporary);  // left by a run that was stopped
      created = platform::create_new_for_writing(temporary);
    }
    if (created && existing && platform::copy_access(*existing, *created)) {
      created->close();
      (void)platform::remove_file(temporary);
      created = io::Error::custom(io::ErrorKind::PermissionDenied, "cannot keep the access");
    }
    if (!created) {
      // No new file can be made here (a directory that takes no new names, a name too long with
      // the suffix, an owner that cannot be kept): the file is written where it is.
      if (existing) return write_in_place(*existing, name, entries);
      auto file = platform::open_for_writing(path);
      if (!file) return std::move(file.error());
      return write_in_place(*file, name, entries);
    }
    const bool existed = existing.has_value();
    existing.reset();
    platform::File& file = created.value();
    std::uint64_t written = 0;
    auto error = write_group(file, entries, written);
    auto id = platform::identity(file);
    if (!error) error = platform::close_checked(file);
    if (error) {
      file.close();
      (void)platform::remove_file(temporary);
      return error;
    }
    if (auto replace_error = platform::replace_file(temporary, path)) {
      (void)platform::remove_file(temporary);
      // The old file cannot be replaced (open elsewhere without letting go of its name, say):
      // it is written where it is, after the same checks.
      if (!existed) return replace_error;
      auto in_place = open_checked(path, true);
      if (!in_place) return std::move(in_place.error());
      return write_in_place(*in_place, name, entries);
    }
    finish(name, entries, id);
    return std::nullopt;
  }

  std::optional<io::Error> write_in_place(platform::File& file, const std::string& name,
                                          const EntryList& entries) {
    if (auto error = platform::truncate(file)) return error;
    std::uint64_t written = 0;
    if (auto error = write_group(file, entries, written)) {
      // Never a torn line: the file keeps the whole lines that reached it.
      (void)platform::set_length(file, whole_lines_within(entries, written));
      return error;
    }
    finish(name, entries, platform::identity(file));
    file.close();
    return std::nullopt;
  }

  void finish(const std::string& name, const EntryList& entries,
              const Expected<platform::FileIdentity, io::Error>& id) {
    log::info(log::Target::tessaro, "    Wrote {} entries", entry_count(entries));
    if (id) m_written.emplace(*id, name);
  }

  const Collector& m_collector;
  WrittenFiles m_written;
};

// Removes the temporary files that a stopped run left in the working directory.
void remove_leftovers() {
  auto directory = platform::Directory::open(".");
  if (!directory) return;
  while (auto entry = directory->next()) {
    if (!*entry || entry->value().type != platform::EntryType::other) continue;
    std::string name = platform::name_to_text(entry->value().name);
    if (name.starts_with(k_prefix) && name.ends_with(k_temporary_suffix) &&
        platform::is_plain_file_name(name)) {
      (void)platform::remove_file(platform::in_working_directory(name));
    }
  }
}

}  // namespace

std::string summary_file_name(const GroupKey& key, const std::optional<std::string>& extension) {
  std::string name(k_prefix);
  name += '_';
  name += key.mandantennummer;
  name += '_';
  name += key.abrechnungszeitraum;
  name += '.';
  name += extension ? std::string_view(*extension) : k_default_extension;
  return name;
}

std::optional<ReadError> write_files(const Collector& collector) {
  log::info(log::Target::tessaro, "#### Writing files:");
  if (collector.group_count() == 0) {
    log::info(log::Target::tessaro, "    No files written, no entries found");
    return std::nullopt;
  }
  remove_leftovers();
  SummaryWriter writer(collector);
  for (const auto& group : collector.groups()) {
    std::string name = summary_file_name(group.key, collector.extension);
    log::info(log::Target::tessaro, "Writing to file {}", name);
    // A key is copied from a data line unchanged; it must not lead outside the working directory
    // or be cut short by the system.
    if (!platform::is_plain_file_name(name)) {
      return ReadError(io::Error::custom(io::ErrorKind::InvalidFilename,
                                         "the summary file name is not a plain file name"));
    }
    if (auto error = writer.write(name, group.entries)) return ReadError(std::move(*error));
  }
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
