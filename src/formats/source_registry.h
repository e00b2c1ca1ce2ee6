#pragma once

// The files opened as source files in a run, usable or not, by identity (by path where the system
// gives none): no summary file may replace one of them. Filled by the reading phase on its main
// thread, read by the writing phase.

#include <filesystem>
#include <unordered_map>
#include <vector>

#include "platform/file.h"

namespace converter::formats {

class SourceRegistry {
 public:
  using Map =
      std::unordered_map<platform::FileIdentity, std::filesystem::path, platform::FileIdentityHash>;

  // Notes the file with the path it was found under; a file met again keeps its first path. A
  // file whose identity is not known is kept by its path alone.
  void note(const platform::FileIdentity& id, const std::filesystem::path& path) {
    if (!id.known) {
      m_without_identity.push_back(path);
      return;
    }
    m_sources.try_emplace(id, path);
  }
  // The path of the source file with this identity, or nullptr; never one for an identity that is
  // not known.
  const std::filesystem::path* find(const platform::FileIdentity& id) const {
    if (!id.known) return nullptr;
    auto found = m_sources.find(id);
    return found == m_sources.end() ? nullptr : &found->second;
  }
  // Every source's path, those without a known identity included.
  template <typename F>
  void for_each_path(F&& f) const {
    for (const auto& [id, path] : m_sources) f(path);
    for (const auto& path : m_without_identity) f(path);
  }
  // The path of every source that lies directly in the working directory, where the walk began:
  // the only ones a summary name can reach.
  template <typename F>
  void for_each_in_working_directory(F&& f) const {
    for_each_path([&](const std::filesystem::path& path) {
      if (path.parent_path() == ".") f(path);
    });
  }
  std::size_t size() const noexcept { return m_sources.size() + m_without_identity.size(); }

 private:
  Map m_sources;
  std::vector<std::filesystem::path> m_without_identity;
};

}  // namespace converter::formats
