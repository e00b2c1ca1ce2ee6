#pragma once

// The names of the files a run reads and writes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>

#include "formats/group_key.h"
#include "platform/pending_file.h"
#include "platform/sync.h"

namespace converter::formats::tessaro {

// "<prefix>_<mandantennummer>_<abrechnungszeitraum>.<extension>"; pending files begin so too.
inline constexpr std::string_view k_summary_prefix = "Zusammenfassung";
// The extension of the summary files when the last source file read had none.
inline constexpr std::string_view k_default_extension = "txt";
// A file whose name ends so is a source file, unless it begins with k_summary_prefix.
inline constexpr std::string_view k_source_suffix = ".txt";

// Whether a file of this name is read as a source file: it ends in k_source_suffix, in this
// letter case, and does not begin with k_summary_prefix, so that no summary file is ever read.
bool is_source_name(std::string_view name) noexcept;

// "Zusammenfassung_<mandantennummer>_<abrechnungszeitraum>.<extension or txt>": the prefix, each of
// the key's texts unchanged after an underscore, and the extension.
std::string summary_file_name(const GroupKey& key, const std::optional<std::string>& extension);

// The name under which a summary file waits beside its target, made from `token`: the prefix, a
// dot, 16 hexadecimal digits and ".tessaro-tmp". Short and of one length, so that it fits wherever
// a summary name fits; it begins with the prefix and does not end in ".txt", so it is never read
// as a source.
std::string pending_file_name(std::uint64_t token);
bool is_pending_file_name(std::string_view name) noexcept;

// Pending-file names from random tokens, safe to draw from any thread. It must outlive every
// pending file made with one of its sources. One that remembers its names can tell them from
// another run's.
class PendingNames {
 public:
  explicit PendingNames(bool remembering = false)
      : m_random(std::random_device{}()), m_remembering(remembering) {}
  PendingNames(const PendingNames&) = delete;
  PendingNames& operator=(const PendingNames&) = delete;

  platform::PendingFile::NameSource source() {
    return [this] {
      std::lock_guard<platform::Mutex> lock(m_mutex);
      std::string name = pending_file_name(m_random());
      if (m_remembering) m_given.insert(name);
      return name;
    };
  }

  // Whether a source of these names gave `name` (false where they are not remembered).
  bool gave(const std::string& name) const {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    return m_given.contains(name);
  }

 private:
  mutable platform::Mutex m_mutex;
  std::mt19937_64 m_random;                 // guarded by m_mutex
  bool m_remembering;                       // whether m_given is kept
  std::unordered_set<std::string> m_given;  // guarded by m_mutex
};

}  // namespace converter::formats::tessaro
