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
constexpr std::size_t k_write_buffer_size = std::size_t{64} << 10;

// Collects small pieces into large writes; a piece at least as large as the buffer goes straight
// to the file.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::File& file)
      : m_file(file), m_buffer(new char[k_write_buffer_size]) {}

  std::optional<io::Error> write(std::string_view data) {
    if (m_used + data.size() > k_write_buffer_size) {
      if (auto error = flush()) return error;
    }
    if (data.size() >= k_write_buffer_size) return platform::write_all(m_file, data);
    std::memcpy(m_buffer.get() + m_used, data.data(), data.size());
    m_used += data.size();
    return std::nullopt;
  }

  std::optional<io::Error> flush() {
    std::string_view pending(m_buffer.get(), m_used);
    m_used = 0;
    if (pending.empty()) return std::nullopt;
    return platform::write_all(m_file, pending);
  }

 private:
  platform::File& m_file;
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_used = 0;
};

struct IdentityHash {
  std::size_t operator()(const platform::FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.index * 0x9E3779B97F4A7C15ULL ^ id.device);
  }
};

// The files written so far in this run, by identity, with the names they were written under.
using WrittenFiles = std::unordered_map<platform::FileIdentity, std::string, IdentityHash>;

std::optional<io::Error> write_group(platform::File& file, const EntryList& entries) {
  BufferedWriter writer(file);
  std::optional<io::Error> error;
  entries.for_each_block([&](std::string_view block) {
    if (!error) error = writer.write(block);
  });
  if (error) return error;
  return writer.flush();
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
  WrittenFiles written;
  for (const auto& group : collector.groups()) {
    std::string name = summary_file_name(group.key, collector.extension);
    log::info(log::Target::tessaro, "Writing to file {}", name);
    // A key is copied from a data line unchanged; it must not lead outside the working directory
    // or be cut short by the system.
    if (!platform::is_plain_file_name(name)) {
      return ReadError(io::Error::custom(io::ErrorKind::InvalidFilename,
                                         "the summary file name is not a plain file name"));
    }
    std::filesystem::path path = platform::path_from_utf8(name);
    if (platform::query_metadata(path)) {
      log::info(log::Target::tessaro, "    File already exists, overwriting it");
    }
    // Opened without truncation first: where the file system ignores letter case, two names can
    // reach one file, and a file this run has already written must keep its entries.
    auto file = platform::open_for_writing(path);
    if (!file) return ReadError(std::move(file.error()));
    auto id = platform::identity(*file);
    if (id) {
      if (auto earlier = written.find(*id); earlier != written.end()) {
        return ReadError(io::Error::custom(
            io::ErrorKind::AlreadyExists,
            "the file is the summary file " + earlier->second +
                " written earlier in this run; writing it would replace that file's entries"));
      }
    }
    if (auto error = platform::truncate(*file)) return ReadError(std::move(*error));
    if (auto error = write_group(*file, group.entries)) return ReadError(std::move(*error));
    log::info(log::Target::tessaro, "    Wrote {} entries", entry_count(group.entries));
    if (id) written.emplace(*id, name);
    file->close();
  }
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
