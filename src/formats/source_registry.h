#pragma once

// The files opened as source files in a run, usable or not, by identity: no summary file may
// replace one of them. Filled by the reading phase on its main thread, read by the writing phase.

#include <filesystem>
#include <unordered_map>

#include "platform/platform.h"

namespace converter::formats {

class SourceRegistry {
 public:
  using Map =
      std::unordered_map<platform::FileIdentity, std::filesystem::path, platform::FileIdentityHash>;

  // Notes the file with the path it was found under; a file met again keeps its first path.
  void note(const platform::FileIdentity& id, const std::filesystem::path& path) {
    m_sources.try_emplace(id, path);
  }
  // The path of the source file with this identity, or nullptr.
  const std::filesystem::path* find(const platform::FileIdentity& id) const {
    auto found = m_sources.find(id);
    return found == m_sources.end() ? nullptr : &found->second;
  }
  const Map& all() const noexcept { return m_sources; }

 private:
  Map m_sources;
};

}  // namespace converter::formats
